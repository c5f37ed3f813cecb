import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { ReleaseNotes } from '../src/updates/ReleaseNotes';

const render = (notes: string) => renderToStaticMarkup(createElement(ReleaseNotes, { notes, onError: () => {} }));

describe('ReleaseNotes', () => {
  it.each([
    ['raw HTML block', '<script>alert(1)</script>\n\n<div onclick="x">boom</div>\n\ntext', ['<script', '<div onclick', 'boom'], ['text']],
    ['inline HTML', 'a <img src="http://evil/x.png"> b', ['<img', 'evil'], ['a', 'b']],
    ['local file link', '[notes](file:///etc/passwd)', ['<a', 'passwd'], ['notes']],
    ['javascript link', '[go](javascript:alert(1))', ['<a', 'javascript'], ['go']],
    ['image as alt text', '![the chart](https://example.com/c.png)', ['<img', 'c.png'], ['the chart']],
    ['web link, any case', '[site](HTTPS://example.com/a)', [], ['href="HTTPS://example.com/a"', 'rel="noopener noreferrer"', 'target="_blank"']],
    ['bare address', 'see https://example.com/x', [], ['href="https://example.com/x"']],
    ['table wrapped', '| a | b |\n|---|---|\n| 1 | 2 |', [], ['<div class="markdown-table"><table>']],
  ])('%s', (_n, notes, absent, present) => {
    const html = render(notes);
    for (const a of absent) expect(html).not.toContain(a);
    for (const p of present) expect(html).toContain(p);
  });
});
