// What a user can see and reach in the window, checked from inside the page:
// the real window's suites (WebKitGTK, through the control socket) and the
// chromium tests run this same text before their own code.
//
// `layoutProblems(rootSelector)`: a list of texts, empty when the open
// dialog (or, with a selector, that element) is usable at the window's size:
//  - a dialog is taller than its head and foot together, its body shows,
//    and the box lies inside the window;
//  - every control in it lies inside the window once scrolled into view
//    (as a user scrolls the dialog's body), is no sliver, and is the element
//    hit at its own centre;
//  - nothing overflows the window or the dialog's body sideways;
//  - in English, Latin punctuation (’ ‘ “ ” · •) in any text of the page is
//    set at a Latin width, not the full width of a CJK face.
// Scroll positions are put back afterwards, so a snapshot taken next shows
// the state that was checked.
// `centreOf(selector)`: the element's centre after scrolling it into view,
// or a text saying why it cannot be used there (missing, hidden, covered).
const describe = (e) => {
  if (!e) return 'nothing';
  const text = (e.getAttribute('aria-label') || e.innerText || e.value || e.placeholder || '').trim().slice(0, 40);
  return e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/).join('.') : '') + (text ? ' "' + text + '"' : '');
};
const withScrollsKept = (fn) => {
  const kept = [document.scrollingElement, ...document.querySelectorAll('.modalbody, dialog, .release-notes')].map((e) => [e, e.scrollTop, e.scrollLeft]);
  try { return fn(); } finally { for (const [e, t, l] of kept) { e.scrollTop = t; e.scrollLeft = l; } }
};
// Shown at all: laid out, not hidden, not inside a closed <details> (whose
// content a browser may keep laid out but unpainted).
const visible = (e) => {
  if (e.getClientRects().length === 0 || getComputedStyle(e).visibility === 'hidden') return false;
  if (e.checkVisibility && !e.checkVisibility()) return false;
  const closed = e.closest('details:not([open])');
  return !closed || e.closest('summary')?.parentElement === closed;
};
const reach = (e) => {
  e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  const r = e.getBoundingClientRect();
  const W = innerWidth, H = innerHeight;
  if (r.width < 8 || r.height < 8) return { why: `${describe(e)} is ${r.width.toFixed(0)}x${r.height.toFixed(0)} px` };
  if (r.left < -0.5 || r.top < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5) {
    return { why: `${describe(e)} at ${r.left.toFixed(0)},${r.top.toFixed(0)}-${r.right.toFixed(0)},${r.bottom.toFixed(0)} is outside the ${W}x${H} window` };
  }
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  const hit = document.elementFromPoint(x, y);
  if (!(hit === e || e.contains(hit))) return { why: `${describe(e)} is covered at its centre by ${describe(hit)}` };
  return { x, y };
};
const centreOf = (sel) => {
  const e = document.querySelector(sel);
  if (!e) return { why: 'no ' + sel };
  if (!visible(e)) return { why: sel + ' is not shown' };
  return reach(e);
};
const latinPunctuation = () => {
  if (document.documentElement.lang !== 'en') return [];
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.nodeValue;
    const parent = n.parentElement;
    if (!parent || !visible(parent) || parent.closest('textarea, pre, .mono, code')) continue;
    for (let i = 0; i < text.length; i++) {
      if (!'’‘“”·•'.includes(text[i])) continue;
      const range = document.createRange();
      range.setStart(n, i);
      range.setEnd(n, i + 1);
      const w = range.getBoundingClientRect().width;
      const size = parseFloat(getComputedStyle(parent).fontSize);
      if (w > 0.7 * size) out.push(`"${text[i]}" in "${text.trim().slice(0, 50)}" is ${w.toFixed(1)} px wide at ${size} px (a CJK face)`);
    }
  }
  return out;
};
const layoutProblems = (rootSelector) => withScrollsKept(() => {
  const problems = [];
  const W = innerWidth, H = innerHeight;
  const dialog = document.querySelector('dialog[open]');
  const root = rootSelector ? document.querySelector(rootSelector) : dialog;
  if (!root) return ['no ' + (rootSelector || 'open dialog')];
  if (root === dialog) {
    const box = dialog.getBoundingClientRect();
    const height = (sel) => { const e = dialog.querySelector(sel); return e ? e.getBoundingClientRect().height : 0; };
    const head = height('.modalhead'), foot = height('.modalfoot'), body = dialog.querySelector('.modalbody');
    if (!body) problems.push('the dialog has no body');
    else if (body.getBoundingClientRect().height < 40) problems.push(`the body is ${body.getBoundingClientRect().height.toFixed(0)} px high`);
    if (box.height < head + foot + 40) problems.push(`the dialog is ${box.height.toFixed(0)} px high with a head of ${head.toFixed(0)} and a foot of ${foot.toFixed(0)}`);
    if (box.left < 0 || box.top < 0 || box.right > W || box.bottom > H) problems.push(`the dialog ${box.left.toFixed(0)},${box.top.toFixed(0)}-${box.right.toFixed(0)},${box.bottom.toFixed(0)} is outside the ${W}x${H} window`);
    if (body && body.scrollWidth > body.clientWidth + 1) problems.push(`the body overflows sideways (${body.scrollWidth} > ${body.clientWidth})`);
  }
  if (document.documentElement.scrollWidth > W) problems.push(`the page is ${document.documentElement.scrollWidth} px wide in a ${W} px window`);
  const controls = [...root.querySelectorAll('button, input, select, textarea, summary, a[href]')].filter(visible);
  if (controls.length === 0) problems.push('no control is shown');
  for (const e of controls) {
    const r = reach(e);
    if (r.why) problems.push(r.why);
  }
  return problems.concat(latinPunctuation());
});
