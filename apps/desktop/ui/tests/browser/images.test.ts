import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { agentIds } from '../../src/core/schemas';
import { answerFrom } from './mock-core';
import { shotsDir, workspaceCore, workspacePages } from './workspace';

const { open } = workspacePages();

interface Shown {
  src: string;
  natural: number;
  drawn: number;
  inside: boolean;
  hit: boolean;
  agent: string | null;
}

// Each image under `selector` as a user meets it, scrolled to: decoded, drawn
// inside the window with a size, and the element found at its own centre.
async function images(page: Page, selector: string): Promise<Shown[]> {
  await page.waitForFunction((sel) => [...document.querySelectorAll<HTMLImageElement>(sel)].every((i) => i.complete), selector);
  return page.evaluate(
    (sel) =>
      [...document.querySelectorAll<HTMLImageElement>(sel)].map((img) => {
        img.scrollIntoView({ block: 'center', inline: 'center' });
        const r = img.getBoundingClientRect();
        return {
          src: img.currentSrc || img.src,
          natural: img.naturalWidth,
          drawn: r.width,
          inside: r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
          hit: document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === img,
          agent: img.closest('[data-agent]')?.getAttribute('data-agent') ?? null,
        };
      }),
    selector,
  );
}

// Every mark is a data: URL (in the built first frame and in the script).
const inline = /^data:image\/png;base64,/;

// Sharp on a screen of up to four device pixels per CSS pixel.
const sharp = (i: Shown) => i.natural >= 4 * i.drawn;

// Codex signed in with ChatGPT before Corvana: its original card shows Codex's mark.
function withChatGptCodex() {
  const core = workspaceCore();
  core.on('profiles_get', (call) =>
    answerFrom('profiles_get.json', call.args.request.requestId, (data) => {
      const codex = structuredClone(data.find((p: any) => p.agentId === 'claude_code'));
      codex.agentId = 'codex';
      codex.original.loginMode = 'ChatGPT 登录';
      data.unshift(codex);
    }),
  );
  return core;
}

describe('images', () => {
  it('every agent card, the sidebar and the brand show their own mark', async () => {
    const page = await open(workspaceCore(), '#/home');
    await page.locator('.agentgrid .agentcard').nth(5).waitFor();
    const cards = await images(page, '.agentgrid .agentcard .glyph img.brand-icon');
    expect(cards.map((c) => c.agent)).toEqual([...agentIds]);
    for (const c of cards) {
      expect(c, c.agent!).toMatchObject({ inside: true, hit: true });
      expect(c.drawn, c.agent!).toBeGreaterThan(0);
      expect(sharp(c), `${c.agent} ${c.natural} for ${c.drawn}`).toBe(true);
      expect(c.src, c.agent!).toMatch(inline);
    }
    // Claude Code and Claude Desktop share one mark; the other four differ from it and each other.
    const src = Object.fromEntries(cards.map((c) => [c.agent, c.src]));
    expect(src.claude_code).toBe(src.claude_desktop);
    expect(new Set(cards.map((c) => c.src)).size).toBe(5);

    const [logo] = await images(page, '.sidebar .brand img.brand-logo');
    expect(logo).toMatchObject({ inside: true, hit: true });
    expect(logo.natural).toBe(120);
    expect(sharp(logo), `${logo.natural} for ${logo.drawn}`).toBe(true);
    expect(logo.src).toMatch(inline);
    expect(Object.values(src)).not.toContain(logo.src);
    const nav = await images(page, '.sidebar nav img.brand-icon');
    expect(nav.map((n) => n.src)).toEqual(cards.map((c) => c.src));
    for (const n of nav) expect(n).toMatchObject({ inside: true, hit: true });
    mkdirSync(shotsDir, { recursive: true });
    await page.screenshot({ path: resolve(shotsDir, 'images-home.png') });
  });

  it('each agent page shows its mark; the site card the product, a ChatGPT sign-in card Codex', async () => {
    const page = await open(withChatGptCodex(), '#/home');
    for (const id of agentIds) {
      await page.evaluate((h) => (location.hash = h), `#/agents/${id.replace('_', '-')}`);
      await page.locator(`[data-page=${id}]`).waitFor();
      const [head] = await images(page, '.pagehead .glyph.large img.brand-icon');
      expect(head, id).toMatchObject({ inside: true, hit: true });
      expect(head.drawn, id).toBeGreaterThan(0);
      expect(sharp(head), `${id} ${head.natural} for ${head.drawn}`).toBe(true);
      expect(head.src, id).toMatch(inline);
    }
    await page.evaluate(() => (location.hash = '#/agents/codex'));
    await page.locator('article.card.profile').nth(1).waitFor();
    const [site, original] = await images(page, 'article.card.profile .profile-head .glyph img.brand-icon');
    expect(site).toMatchObject({ inside: true, hit: true });
    expect(site.src).toBe(await page.locator('.sidebar .brand img.brand-logo').getAttribute('src'));
    expect(original).toMatchObject({ inside: true, hit: true });
    expect(original.src).toBe(await page.locator('.sidebar nav img.brand-codex').getAttribute('src'));
    expect(original.natural).toBe(128);
    await page.screenshot({ path: resolve(shotsDir, 'images-codex.png') });
  });
});
