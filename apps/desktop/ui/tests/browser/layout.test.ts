// The pages' geometry at the window's default size and at its minimum, in
// both languages: card footers, the sidebar, the install guide, and the
// profile editor's focus and outcome line. Measured in chromium against the
// mock core; the window suite measures the same in WebKitGTK.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { answerFrom, type MockCore } from './mock-core';
import { held, shotsDir, workspaceCore, workspacePages } from './workspace';

const { open } = workspacePages();

const sizes = [
  [1240, 860],
  [960, 680],
] as const;
const locales = ['en', 'zh-CN'] as const;

// Profiles of three agents in the states whose footers differ most: Claude
// Code on its site profile (Launch and Active), Codex on its original one
// (Activate beside Launch and Active), WorkBuddy with changes to apply.
function profilesCore(locale: 'en' | 'zh-CN') {
  const core = workspaceCore({ locale });
  core.on('profiles_get', (call) =>
    answerFrom('profiles_get.json', call.args.request.requestId, (list: any[]) => {
      const claude = list.find((p) => p.agentId === 'claude_code');
      list.push(
        { ...structuredClone(claude), agentId: 'codex', active: 'original' },
        { ...structuredClone(claude), agentId: 'workbuddy', active: 'site', pendingChanges: true },
      );
    }),
  );
  core.on('agents_scan', (call) =>
    answerFrom('agents_scan.json', call.args.request.requestId, (agents: any[]) => {
      for (const a of agents) a.environment = { ...a.environment, os: 'macos', arch: 'aarch64' };
    }),
  );
  return core;
}

// In-page geometry helpers, installed once per page.
async function installGeometry(page: Page) {
  await page.evaluate(() => {
    const w = window as any;
    const lineHeight = (e: Element) => {
      const cs = getComputedStyle(e);
      return cs.lineHeight === 'normal' ? parseFloat(cs.fontSize) * 1.2 : parseFloat(cs.lineHeight);
    };
    // The distinct rows that the elements' tops fall in (2 px tolerance).
    w.__rows = (els: Element[]) => {
      const tops: number[] = [];
      for (const e of els) {
        const t = e.getBoundingClientRect().top;
        if (!tops.some((x) => Math.abs(x - t) <= 2)) tops.push(t);
      }
      return tops.length;
    };
    // The lines the element's text takes, by the tops of its text's boxes.
    w.__lines = (e: Element) => {
      const tops: number[] = [];
      const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        if ((n.textContent ?? '').trim() === '') continue;
        const r = document.createRange();
        r.selectNodeContents(n);
        for (const rect of r.getClientRects()) {
          if (rect.width === 0) continue;
          if (!tops.some((x) => Math.abs(x - rect.top) <= 2)) tops.push(rect.top);
        }
      }
      return tops.length;
    };
    // One line of text, and no taller than one line (or its minimum height).
    w.__fitsOneLine = (e: Element) => {
      const cs = getComputedStyle(e);
      const frame = parseFloat(cs.paddingTop) + parseFloat(cs.paddingBottom) + parseFloat(cs.borderTopWidth) + parseFloat(cs.borderBottomWidth);
      const inner = e.getBoundingClientRect().height - frame;
      const floor = (parseFloat(cs.minHeight) || 0) - frame;
      return inner <= Math.max(floor + 1, 1.5 * lineHeight(e)) && w.__lines(e) === 1;
    };
    // Wider than its content needs (stretched by its container)?
    w.__stretched = (b: Element) => {
      const cs = getComputedStyle(b);
      const r = document.createRange();
      r.selectNodeContents(b);
      const content = r.getBoundingClientRect().width;
      const extra = parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight) + parseFloat(cs.borderLeftWidth) + parseFloat(cs.borderRightWidth);
      return b.getBoundingClientRect().width - (content + extra) > 2;
    };
  });
}

interface FooterShape {
  card: string;
  rows: number;
  minorRows: number;
  primaryRows: number;
  stretched: string[];
  wrappedLabels: string[];
  outside: string[];
}

function footers(page: Page): Promise<FooterShape[]> {
  return page.evaluate(() => {
    const w = window as any;
    return [...document.querySelectorAll('article.profile')].map((card) => {
      const box = card.getBoundingClientRect();
      const minor = [...card.querySelectorAll('.minor-actions .button')];
      const primary = [...card.querySelectorAll('.profile-primary-actions .button')];
      const all = [...minor, ...primary];
      return {
        card: card.getAttribute('aria-label') ?? '',
        rows: w.__rows(all),
        minorRows: w.__rows(minor),
        primaryRows: w.__rows(primary),
        stretched: all.filter((b) => w.__stretched(b)).map((b) => b.textContent ?? ''),
        wrappedLabels: all.filter((b) => !w.__fitsOneLine(b)).map((b) => b.textContent ?? ''),
        outside: all
          .filter((b) => {
            const r = b.getBoundingClientRect();
            return r.left < box.left || r.right > box.right;
          })
          .map((b) => b.textContent ?? ''),
      };
    });
  });
}

async function openAt(core: MockCore, hash: string, w: number, h: number) {
  const page = await open(core, hash);
  await page.setViewportSize({ width: w, height: h });
  await installGeometry(page);
  return page;
}

async function showAgent(page: Page, route: string) {
  await page.evaluate((x) => (location.hash = x), `#/agents/${route}`);
  await page.locator(`[data-page=${route.replaceAll('-', '_')}] article.profile`).nth(1).waitFor();
}

describe('profile card footers', () => {
  it.each(sizes.flatMap(([w, h]) => locales.map((l) => [w, h, l] as const)))('at %ix%i in %s: one row where it fits, else the same two rows in both cards', async (w, h, locale) => {
    const page = await openAt(profilesCore(locale), '#/home', w, h);
    for (const route of ['claude-code', 'codex', 'workbuddy']) {
      await showAgent(page, route);
      const shapes = await footers(page);
      const where = `${route} ${w}x${h} ${locale}: ${JSON.stringify(shapes)}`;
      expect(shapes.length, where).toBe(2);
      for (const s of shapes) {
        expect(s.minorRows, where).toBe(1);
        expect(s.primaryRows, where).toBe(1);
        expect(s.rows, where).toBeLessThanOrEqual(2);
        expect(s.stretched, where).toEqual([]);
        expect(s.wrappedLabels, where).toEqual([]);
        expect(s.outside, where).toEqual([]);
      }
      // Neighbours alike; at the default size the usual footers take one row.
      if (route !== 'workbuddy') {
        expect(shapes[0].rows, where).toBe(shapes[1].rows);
        if (w === 1240) expect(shapes.map((s) => s.rows), where).toEqual([1, 1]);
      }
      if (route === 'claude-code') await page.screenshot({ path: resolve(shotsDir, `layout-${route}-${locale}-${w}x${h}.png`) });
    }
  });
});

describe('sidebar', () => {
  it.each(sizes.flatMap(([w, h]) => locales.map((l) => [w, h, l] as const)))('at %ix%i in %s every item, selected too, takes one line in full', async (w, h, locale) => {
    mkdirSync(shotsDir, { recursive: true });
    const page = await openAt(profilesCore(locale), '#/home', w, h);
    const items = await page.locator('nav .navitem').count();
    for (let i = 0; i < items; i++) {
      const item = page.locator('nav .navitem').nth(i);
      await item.click();
      await page.locator('nav .navitem.active').nth(0).waitFor();
      const shape = await page.evaluate(() => {
        const w = window as any;
        return [...document.querySelectorAll('nav .navitem > span')].map((s) => ({
          text: s.textContent,
          active: s.parentElement!.classList.contains('active'),
          oneLine: w.__fitsOneLine(s) as boolean,
          clipped: s.scrollWidth > s.clientWidth + 1,
        }));
      });
      const bad = shape.filter((s) => !s.oneLine || s.clipped);
      expect(bad, `${w}x${h} ${locale} with item ${i} selected`).toEqual([]);
    }
  });
});

describe('install guide', () => {
  it.each(sizes.flatMap(([w, h]) => locales.map((l) => [w, h, l] as const)))('at %ix%i in %s: the recommended tile takes two lines with its icon whole; the command breaks only between words', async (w, h, locale) => {
    const page = await openAt(profilesCore(locale), '#/agents/codex', w, h);
    await page.locator('.install-guide').first().click();
    const dialog = page.locator('dialog[open]');
    await dialog.waitFor();
    const tiles = await dialog.locator('.installer-download').evaluateAll((els) => {
      const w = window as any;
      return els.map((e) => {
        const icon = e.querySelector('svg')!.getBoundingClientRect();
        const label = e.querySelector('.installer-label')!;
        const small = e.querySelector('small')!;
        return {
          text: e.textContent,
          recommended: e.classList.contains('recommended'),
          icon: [Math.round(icon.width), Math.round(icon.height)],
          labelLines: w.__lines(label),
          smallLines: w.__lines(small),
          clipped: label.scrollWidth > label.clientWidth + 1 || small.scrollWidth > small.clientWidth + 1,
          height: e.getBoundingClientRect().height,
          lineHeight: parseFloat(getComputedStyle(e).lineHeight),
        };
      });
    });
    expect(tiles.filter((t) => t.recommended).length, JSON.stringify(tiles)).toBe(1);
    for (const t of tiles) {
      expect(t.icon, t.text!).toEqual([16, 16]);
      expect([t.labelLines, t.smallLines, t.clipped], t.text!).toEqual([1, 1, false]);
      expect(t.height, t.text!).toBeLessThan(3 * t.lineHeight);
    }
    const words = await dialog.locator('.install-command > span').evaluateAll((els) =>
      els.map((e) => ({ text: e.textContent, boxes: e.getClientRects().length })),
    );
    const registry = words.find((x) => x.text!.startsWith('--registry='));
    expect(registry, JSON.stringify(words)).toBeDefined();
    for (const word of words) expect(word.boxes, word.text!).toBe(1);
    expect(await dialog.locator('.install-command').textContent()).toMatch(/^npm install -g @openai\/codex@latest --registry=https:\/\//);
    await page.screenshot({ path: resolve(shotsDir, `layout-install-guide-${locale}-${w}x${h}.png`) });
  });
});

describe('profile editor', () => {
  const editorCore = (draft: Promise<void>) =>
    workspaceCore()
      .on('profile_read_draft', async (call) => {
        await draft;
        return answerFrom('profile_read_draft.json', call.args.request.requestId, (d) => {
          d.key = 'sk-saved';
          d.model = 'saved-model';
          d.advanced = {};
        });
      })
      .on('profile_test', (call) => answerFrom('provider_test_failed.json', call.args.request.requestId));

  // Types as the window suite does: the native setter, then an input event.
  const typeInto = (page: Page, selector: string, value: string) =>
    page.evaluate(([sel, v]) => {
      const e = document.querySelector(sel) as HTMLInputElement;
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(e, v);
      e.dispatchEvent(new Event('input', { bubbles: true }));
    }, [selector, value] as const);

  it('keeps what was typed before the saved draft arrived, and then gives the key field the focus', async () => {
    const draft = held();
    const page = await openAt(editorCore(draft.promise), '#/agents/claude-code', 1240, 860);
    await page.getByRole('article', { name: 'Corvana configuration card' }).getByRole('button', { name: 'Edit' }).click();
    await page.getByText('Loading saved configuration…').waitFor();
    await typeInto(page, '#profile-key', 'sk-typed');
    draft.release();
    await page.getByText('Loading saved configuration…').waitFor({ state: 'detached' });
    expect(await page.locator('#profile-key').inputValue()).toBe('sk-typed');
    expect(await page.locator('#profile-model').inputValue()).toBe('saved-model');
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('profile-key');
  });

  it.each(sizes)('at %ix%i: first focus on the key field, and a test\'s outcome scrolled into view', async (w, h) => {
    const draft = held();
    draft.release();
    const page = await openAt(editorCore(draft.promise), '#/agents/claude-code', w, h);
    await page.getByRole('article', { name: 'Corvana configuration card' }).getByRole('button', { name: 'Edit' }).click();
    const dialog = page.getByRole('dialog', { name: 'Claude Code · Corvana configuration' });
    await expect.poll(() => page.locator('#profile-key').inputValue()).toBe('sk-saved');
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('profile-key');
    // A long body: the advanced options open, scrolled back to the top.
    await dialog.locator('.advanced-settings > summary').click();
    await dialog.locator('.advanced-compat > summary').click();
    const body = dialog.locator('.modalbody');
    await body.evaluate((b) => (b.scrollTop = 0));
    const scrolls = await body.evaluate((b) => b.scrollHeight > b.clientHeight);
    const test = dialog.getByRole('button', { name: 'Test model' });
    const centre = await test.evaluate((b) => {
      const r = b.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b || b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    });
    expect(centre).toBe(true);
    await test.click();
    const outcome = dialog.locator('.modalbody [role=status].inline-error');
    await outcome.waitFor();
    expect(await outcome.textContent()).toContain('The request timed out');
    await expect
      .poll(() =>
        outcome.evaluate((o) => {
          const b = o.closest('.modalbody')!.getBoundingClientRect();
          const r = o.getBoundingClientRect();
          return r.top >= b.top - 1 && r.bottom <= b.bottom + 1 && r.bottom <= window.innerHeight;
        }),
      )
      .toBe(true);
    if (w === 960) expect(scrolls).toBe(true);
    await page.screenshot({ path: resolve(shotsDir, `layout-editor-test-${w}x${h}.png`) });
  });
});
