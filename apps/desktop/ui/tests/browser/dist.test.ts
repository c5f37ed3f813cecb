import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { distDir } from './rig';

// The shell's asset table takes the build as it is: one page without inline
// script, one script, one stylesheet, images with hashed names.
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
    for (const f of files.filter((x) => x !== 'index.html' && !scripts.includes(x) && !styles.includes(x))) {
      expect(f).toMatch(/^assets\/[A-Za-z0-9_.]+-[A-Za-z0-9_-]{8}\.(png|svg)$/);
    }

    const page = readFileSync(join(distDir, 'index.html'), 'utf8');
    expect(page).toContain(`<script type="module" crossorigin src="/${scripts[0]}"></script>`);
    expect(page).toContain(`<link rel="stylesheet" crossorigin href="/${styles[0]}">`);
    expect(page).not.toMatch(/<script(?![^>]*\ssrc=)[^>]*>/);
    expect(page).toContain('<html lang="en">');
    expect(page).toContain('<div id="root"></div>');
    // No chunk loads another: everything is in the one script.
    expect(readFileSync(join(distDir, scripts[0]), 'utf8')).not.toMatch(/\bimport\(/);
  });
});
