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
//    set at a Latin width, not the full width of a CJK face;
//  - no word is broken inside across two lines ("gateway.exam|ple", or
//    "sign-|in" outside monospace), and no two texts overlap.
// Scroll positions are put back afterwards, so a snapshot taken next shows
// the state that was checked.
// `centreOf(selector)`: the element's centre after scrolling it into view,
// or a text saying why it cannot be used there (missing, hidden, covered).
const describe = (e) => {
  if (!e) return 'nothing';
  const text = (e.getAttribute('aria-label') || e.innerText || e.value || e.placeholder || '').trim().slice(0, 40);
  return (
    e.tagName.toLowerCase() +
    (e.id ? '#' + e.id : '') +
    (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/).join('.') : '') +
    (text ? ' "' + text + '"' : '')
  );
};
const withScrollsKept = (fn) => {
  const kept = [document.scrollingElement, ...document.querySelectorAll('.modalbody, dialog, .release-notes')].map((e) => [e, e.scrollTop, e.scrollLeft]);
  try {
    return fn();
  } finally {
    for (const [e, t, l] of kept) {
      e.scrollTop = t;
      e.scrollLeft = l;
    }
  }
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
  const W = innerWidth,
    H = innerHeight;
  if (r.width < 8 || r.height < 8) return { why: `${describe(e)} is ${r.width.toFixed(0)}x${r.height.toFixed(0)} px` };
  if (r.left < -0.5 || r.top < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5) {
    return { why: `${describe(e)} at ${r.left.toFixed(0)},${r.top.toFixed(0)}-${r.right.toFixed(0)},${r.bottom.toFixed(0)} is outside the ${W}x${H} window` };
  }
  const x = r.left + r.width / 2,
    y = r.top + r.height / 2;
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
// Words broken inside: a line break between two letters or digits of one
// Latin word ("gateway.exam|ple"), or right after a hyphen or slash inside
// one ("sign-|in"). CJK text, paths and commands may break anywhere.
const brokenWords = (root) => {
  const out = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const alnum = /[A-Za-z0-9]/;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const parent = n.parentElement;
    if (!parent || !visible(parent) || parent.closest('textarea, pre')) continue;
    // A path or command in monospace may break where it must.
    if (parent.closest('.mono, code, .file-path, .install-command')) continue;
    const text = n.nodeValue;
    for (const m of text.matchAll(/[A-Za-z0-9][\w.\-/:@’'+]*[A-Za-z0-9]/g)) {
      const range = document.createRange();
      range.setStart(n, m.index);
      range.setEnd(n, m.index + m[0].length);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      if (rects.length < 2) continue;
      const top = (i) => {
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        return range.getBoundingClientRect().top;
      };
      const size = parseFloat(getComputedStyle(parent).fontSize);
      for (let i = m.index + 1; i < m.index + m[0].length; i++) {
        if (top(i) - top(i - 1) < 0.5 * size) continue;
        const a = text[i - 1],
          b = text[i];
        if ((alnum.test(a) && alnum.test(b)) || '-/'.includes(a)) {
          out.push(`"${m[0].slice(0, 60)}" is broken inside, after "${text.slice(m.index, i).slice(-20)}"`);
          break;
        }
      }
    }
  }
  return out;
};
// The part of `r` that the clipping boxes around `e` (an ellipsis, a
// scrolled list) let show.
const clipped = (r, e) => {
  let { left, top, right, bottom } = r;
  for (let a = e; a && a !== document.documentElement; a = a.parentElement) {
    const st = getComputedStyle(a);
    if (st.overflowX === 'visible' && st.overflowY === 'visible') continue;
    const c = a.getBoundingClientRect();
    left = Math.max(left, c.left);
    top = Math.max(top, c.top);
    right = Math.min(right, c.right);
    bottom = Math.min(bottom, c.bottom);
  }
  return { left, top, right, bottom, width: Math.max(0, right - left), height: Math.max(0, bottom - top) };
};
// Texts drawn over each other: the line boxes of two different texts
// that overlap by more than a sliver.
const textOverlaps = (root) => {
  const boxes = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const parent = n.parentElement;
    if (!parent || !n.nodeValue.trim() || !visible(parent) || parent.closest('textarea, option')) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const raw of range.getClientRects()) {
      const r = clipped(raw, parent);
      if (r.width > 1 && r.height > 1) boxes.push({ n, r, parent });
    }
  }
  const out = [];
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i],
        b = boxes[j];
      if (a.n === b.n) continue;
      const w = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
      const h = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
      // Line boxes of adjacent lines may touch by a pixel or two.
      if (w > 2 && h > Math.min(a.r.height, b.r.height) / 3) {
        out.push(`"${a.n.nodeValue.trim().slice(0, 30)}" overlaps "${b.n.nodeValue.trim().slice(0, 30)}" by ${w.toFixed(0)}x${h.toFixed(0)} px`);
        if (out.length >= 5) return out;
      }
    }
  }
  return out;
};
const layoutProblems = (rootSelector) =>
  withScrollsKept(() => {
    const problems = [];
    const W = innerWidth,
      H = innerHeight;
    const dialog = document.querySelector('dialog[open]');
    const root = rootSelector ? document.querySelector(rootSelector) : dialog;
    if (!root) return ['no ' + (rootSelector || 'open dialog')];
    if (root === dialog) {
      const box = dialog.getBoundingClientRect();
      const height = (sel) => {
        const e = dialog.querySelector(sel);
        return e ? e.getBoundingClientRect().height : 0;
      };
      const head = height('.modalhead'),
        foot = height('.modalfoot'),
        body = dialog.querySelector('.modalbody');
      if (!body) problems.push('the dialog has no body');
      else if (body.getBoundingClientRect().height < 40) problems.push(`the body is ${body.getBoundingClientRect().height.toFixed(0)} px high`);
      if (box.height < head + foot + 40)
        problems.push(`the dialog is ${box.height.toFixed(0)} px high with a head of ${head.toFixed(0)} and a foot of ${foot.toFixed(0)}`);
      if (box.left < 0 || box.top < 0 || box.right > W || box.bottom > H)
        problems.push(
          `the dialog ${box.left.toFixed(0)},${box.top.toFixed(0)}-${box.right.toFixed(0)},${box.bottom.toFixed(0)} is outside the ${W}x${H} window`,
        );
      if (body && body.scrollWidth > body.clientWidth + 1) problems.push(`the body overflows sideways (${body.scrollWidth} > ${body.clientWidth})`);
    }
    // A zoomed page may round its width up by a pixel.
    if (document.documentElement.scrollWidth > W + 1) problems.push(`the page is ${document.documentElement.scrollWidth} px wide in a ${W} px window`);
    const controls = [...root.querySelectorAll('button, input, select, textarea, summary, a[href]')].filter(visible);
    if (controls.length === 0) problems.push('no control is shown');
    for (const e of controls) {
      const r = reach(e);
      if (r.why) problems.push(r.why);
    }
    return problems.concat(latinPunctuation(), brokenWords(root), textOverlaps(root));
  });
