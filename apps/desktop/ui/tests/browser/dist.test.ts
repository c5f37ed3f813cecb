import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { distDir } from './rig';

// The shell's asset table takes the build as it is: one page without inline
// script, one script, one stylesheet, hashed names.
describe('built page', () => {
  it('is one page, one script and one stylesheet with hashed names', () => {
    const files = readdirSync(distDir, { recursive: true, withFileTypes: true })
      .filter((e) => e.isFile())
      .map((e) => join(e.parentPath, e.name).slice(distDir.length + 1))
      .sort();
    const scripts = files.filter((f) => f.endsWith('.js'));
    const styles = files.filter((f) => f.endsWith('.css'));
    expect(scripts).toEqual([expect.stringMatching(/^assets\/index-[A-Za-z0-9_-]{8}\.js$/)]);
    expect(styles).toEqual([expect.stringMatching(/^assets\/index-[A-Za-z0-9_-]{8}\.css$/)]);
    // The marks are data: URLs in the page and the script, no files of their own.
    expect(files).toEqual(['index.html', scripts[0], styles[0]].sort());

    const page = readFileSync(join(distDir, 'index.html'), 'utf8');
    expect(page).toContain(`<script type="module" crossorigin src="/${scripts[0]}"></script>`);
    expect(page).toContain(`<link rel="stylesheet" crossorigin href="/${styles[0]}">`);
    expect(page).not.toMatch(/<script(?![^>]*\ssrc=)[^>]*>/);
    expect(page).toContain('<html lang="en">');
    // The first frame is built in: the desktop's Home before start-up has
    // answered, busy, six cards, every image a data: URL.
    expect(page).toContain('<div id="root"><div class="app">');
    expect(page).toMatch(/<section class="page" data-page="home" aria-busy="true">/);
    expect(page.match(/<article class="card agentcard /g)).toHaveLength(6);
    const sources = [...page.matchAll(/<img [^>]*src="([^"]*)"/g)].map((m) => m[1]);
    expect(sources.length).toBeGreaterThanOrEqual(13);
    for (const src of sources) expect(src).toMatch(/^data:image\/png;base64,/);
    expect(page).not.toContain('class="card loading"');
    expect(page).not.toContain('draftbar');
    // No chunk loads another: everything is in the one script.
    expect(readFileSync(join(distDir, scripts[0]), 'utf8')).not.toMatch(/\bimport\(/);
  });
});
