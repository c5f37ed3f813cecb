// Runs before the page's own scripts (a chromium init script, or the test
// window's document-start script): `window.__ortaviStates` lists each state
// the DOM took, in order: "loading" for the loading state, else the page
// shown (its data-page); `__ortaviStateTimes` the milliseconds since
// navigation start at which each was first seen.
(() => {
  const w = window;
  w.__ortaviStates = [];
  w.__ortaviStateTimes = [];
  const states = new MutationObserver(() => {
    const state = document.querySelector('.card.loading') ? 'loading' : document.querySelector('[data-page]')?.getAttribute('data-page');
    if (state && w.__ortaviStates.at(-1) !== state) {
      w.__ortaviStates.push(state);
      w.__ortaviStateTimes.push(Math.round(performance.now()));
    }
  });
  states.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-page'] });
})();
