// Runs before the page's own scripts (a chromium init script, or the test
// window's document-start script): `window.__ortaviStates` lists each state
// the DOM took, in order: "loading" while start-up has not answered (the
// loading card, or the built first frame: a page still busy), else the page
// shown (its data-page); `__ortaviStateTimes` the milliseconds since
// navigation start at which each was first seen. `__ortaviErrors` collects
// what the page reported as an error (console.error, uncaught errors, and
// so React's hydration mismatches).
(() => {
  const w = window;
  w.__ortaviStates = [];
  w.__ortaviStateTimes = [];
  w.__ortaviErrors = [];
  const report = console.error;
  console.error = (...args) => {
    w.__ortaviErrors.push(args.map(String).join(' '));
    report.apply(console, args);
  };
  w.addEventListener('error', (e) => w.__ortaviErrors.push(String(e.message)));
  const states = new MutationObserver(() => {
    const shown = document.querySelector('[data-page]');
    const state = document.querySelector('.card.loading') || shown?.getAttribute('aria-busy') === 'true' ? 'loading' : shown?.getAttribute('data-page');
    if (state && w.__ortaviStates.at(-1) !== state) {
      w.__ortaviStates.push(state);
      w.__ortaviStateTimes.push(Math.round(performance.now()));
    }
  });
  states.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-page', 'aria-busy'] });
})();
