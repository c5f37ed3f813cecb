// The geometry of the pages' cards, sidebar and install guide, checked from
// inside the page: the chromium tests and the real window's suite
// (WebKitGTK, through the control socket) run this same text before their
// own code. Each function returns a list of texts, empty when all is well.
//
// `footerProblems({ oneRow, alike })`: in every profile card's footer the
//   minor actions and the primary ones each keep one row, the footer takes
//   at most two; no button is stretched past its content, none wraps its
//   label or leaves the card. `oneRow`: every footer takes one row.
//   `alike`: both cards' footers take the same number of rows.
// `sidebarProblems()`: every navigation item's label is one line, in full.
// `installGuideProblems()`: every installer tile of the open install guide
//   has its icon at 16 x 16, its label and its format on one line each; every
//   word of the npm command is set in one piece (no break inside
//   "--registry=…").
// `versionBadge()`: the agent header's badge: its classes, icon and text.
const cardGeometry = (() => {
  const say = (e) => (e.getAttribute('aria-label') || e.textContent || '').trim().slice(0, 40);
  const lineHeight = (e) => {
    const cs = getComputedStyle(e);
    return cs.lineHeight === 'normal' ? parseFloat(cs.fontSize) * 1.2 : parseFloat(cs.lineHeight);
  };
  // Distinct tops, 2 px apart or more.
  const distinct = (tops) => {
    const out = [];
    for (const t of tops) if (!out.some((x) => Math.abs(x - t) <= 2)) out.push(t);
    return out.length;
  };
  const rows = (els) => distinct(els.map((e) => e.getBoundingClientRect().top));
  // The lines the element's text takes, by the tops of its text's boxes.
  const lines = (e) => {
    const tops = [];
    const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if ((n.textContent || '').trim() === '') continue;
      const r = document.createRange();
      r.selectNodeContents(n);
      for (const rect of r.getClientRects()) if (rect.width > 0) tops.push(rect.top);
    }
    return distinct(tops);
  };
  // One line of text, and no taller than one line (or its minimum height).
  const oneLine = (e) => {
    const cs = getComputedStyle(e);
    const frame = parseFloat(cs.paddingTop) + parseFloat(cs.paddingBottom) + parseFloat(cs.borderTopWidth) + parseFloat(cs.borderBottomWidth);
    const inner = e.getBoundingClientRect().height - frame;
    const floor = (parseFloat(cs.minHeight) || 0) - frame;
    return lines(e) === 1 && inner <= Math.max(floor + 1, 1.5 * lineHeight(e));
  };
  const clipped = (e) => e.scrollWidth > e.clientWidth + 1;
  // Wider than its content and its padding need.
  const stretched = (b) => {
    const cs = getComputedStyle(b);
    const r = document.createRange();
    r.selectNodeContents(b);
    const frame = parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight) + parseFloat(cs.borderLeftWidth) + parseFloat(cs.borderRightWidth);
    return b.getBoundingClientRect().width - (r.getBoundingClientRect().width + frame) > 2;
  };

  const footerProblems = ({ oneRow = false, alike = true } = {}) => {
    const out = [];
    const cards = [...document.querySelectorAll('article.profile')];
    if (cards.length === 0) return ['no profile cards'];
    const counts = cards.map((card) => {
      const name = say(card);
      const box = card.getBoundingClientRect();
      const minor = [...card.querySelectorAll('.minor-actions .button')];
      const primary = [...card.querySelectorAll('.profile-primary-actions .button')];
      const all = [...minor, ...primary];
      const n = rows(all);
      if (rows(minor) > 1) out.push(`${name}: the minor actions take ${rows(minor)} rows`);
      if (rows(primary) > 1) out.push(`${name}: ${primary.map(say).join(' and ')} take ${rows(primary)} rows`);
      if (n > 2) out.push(`${name}: the footer takes ${n} rows`);
      if (oneRow && n !== 1) out.push(`${name}: the footer takes ${n} rows where one fits`);
      for (const b of all) {
        const r = b.getBoundingClientRect();
        if (stretched(b)) out.push(`${name}: "${say(b)}" is stretched to ${r.width.toFixed(0)} px`);
        if (!oneLine(b)) out.push(`${name}: "${say(b)}" wraps its label (${r.height.toFixed(0)} px high)`);
        if (r.left < box.left - 0.5 || r.right > box.right + 0.5) out.push(`${name}: "${say(b)}" leaves the card`);
      }
      return n;
    });
    if (alike && distinct(counts) > 1) out.push(`the cards' footers take ${counts.join(' and ')} rows`);
    return out;
  };

  const sidebarProblems = () => {
    const out = [];
    for (const s of document.querySelectorAll('nav .navitem > span')) {
      const active = s.parentElement.classList.contains('active') ? ' (selected)' : '';
      if (!oneLine(s)) out.push(`"${say(s)}"${active} takes ${lines(s)} lines, ${s.getBoundingClientRect().height.toFixed(0)} px`);
      if (clipped(s)) out.push(`"${say(s)}"${active} is cut off`);
    }
    return out;
  };

  const installGuideProblems = () => {
    const out = [];
    const dialog = document.querySelector('dialog[open]');
    if (!dialog) return ['no open dialog'];
    for (const tile of dialog.querySelectorAll('.installer-download')) {
      const name = say(tile);
      const icon = tile.querySelector('svg').getBoundingClientRect();
      if (Math.round(icon.width) !== 16 || Math.round(icon.height) !== 16) out.push(`${name}: icon ${icon.width.toFixed(1)}x${icon.height.toFixed(1)} px`);
      for (const part of [tile.querySelector('.installer-label'), tile.querySelector('small')]) {
        if (!part) {
          out.push(`${name}: no label or format`);
          continue;
        }
        if (lines(part) !== 1) out.push(`${name}: "${say(part)}" takes ${lines(part)} lines`);
        if (clipped(part)) out.push(`${name}: "${say(part)}" is cut off`);
      }
      if (tile.getBoundingClientRect().height >= 3 * lineHeight(tile)) out.push(`${name}: ${tile.getBoundingClientRect().height.toFixed(0)} px high`);
    }
    const command = dialog.querySelector('.install-command');
    if (command) {
      const words = [...command.querySelectorAll(':scope > span')];
      if (!words.some((w) => w.textContent.startsWith('--registry='))) out.push('the command has no --registry word');
      for (const w of words) if (w.getClientRects().length !== 1) out.push(`"${w.textContent}" is broken over ${w.getClientRects().length} lines`);
    }
    return out;
  };

  const versionBadge = () => {
    const b = document.querySelector('.agent-header-actions .status');
    if (!b) return null;
    const svg = b.querySelector('svg');
    return {
      className: b.className,
      icon: svg ? [...svg.classList].find((c) => c.startsWith('lucide-')) || 'svg' : b.querySelector('.dot') ? 'dot' : 'none',
      text: b.textContent,
    };
  };

  return { footerProblems, sidebarProblems, installGuideProblems, versionBadge };
})();
