// The pages' geometry at the window's default size and at its minimum, in
// both languages: card footers, the sidebar, the install guide, and the
// profile editor's focus and outcome line. Measured in chromium against the
// mock core; the window suite measures the same in WebKitGTK.
import { mkdirSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { describe, expect, it, vi } from 'vitest';
import { answerFrom, type MockCore } from './mock-core';
import { held, shotsDir, workspaceCore, workspacePages } from './workspace';

const { open } = workspacePages();

// Each case walks several pages at two sizes: slow on a busy machine.
vi.setConfig({ testTimeout: 90_000 });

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

// The checks the window suite runs too (see card-layout-problems.js).
const geometryScript = readFileSync(fileURLToPath(new URL('card-layout-problems.js', import.meta.url)), 'utf8');
const geometry = <T>(page: Page, call: string): Promise<T> => page.evaluate(`(() => { ${geometryScript}\n return cardGeometry.${call}; })()`);

async function openAt(core: MockCore, hash: string, w: number, h: number) {
  const page = await open(core, hash);
  await page.setViewportSize({ width: w, height: h });
  return page;
}

async function showAgent(page: Page, route: string) {
  await page.evaluate((x) => (location.hash = x), `#/agents/${route}`);
  await page
    .locator(`[data-page=${route.replaceAll('-', '_')}] article.profile`)
    .nth(1)
    .waitFor();
}

describe('profile card footers', () => {
  it.each(sizes.flatMap(([w, h]) => locales.map((l) => [w, h, l] as const)))(
    'at %ix%i in %s: one row where it fits, else the same two rows in both cards',
    async (w, h, locale) => {
      mkdirSync(shotsDir, { recursive: true });
      const page = await openAt(profilesCore(locale), '#/home', w, h);
      for (const route of ['claude-code', 'codex', 'workbuddy']) {
        await showAgent(page, route);
        // WorkBuddy's long labels need two rows in one card only: allowed.
        const options = route === 'workbuddy' ? { alike: false } : { oneRow: w === 1240 };
        expect(await geometry<string[]>(page, `footerProblems(${JSON.stringify(options)})`), `${route} ${w}x${h} ${locale}`).toEqual([]);
        if (route === 'claude-code') await page.screenshot({ path: resolve(shotsDir, `layout-${route}-${locale}-${w}x${h}.png`) });
      }
    },
  );
});

describe('sidebar', () => {
  it.each(sizes.flatMap(([w, h]) => locales.map((l) => [w, h, l] as const)))(
    'at %ix%i in %s every item, selected too, takes one line in full',
    async (w, h, locale) => {
      const page = await openAt(profilesCore(locale), '#/home', w, h);
      const items = await page.locator('nav .navitem').count();
      for (let i = 0; i < items; i++) {
        await page.locator('nav .navitem').nth(i).click();
        await page.locator('nav .navitem.active').nth(0).waitFor();
        expect(await geometry<string[]>(page, 'sidebarProblems()'), `${w}x${h} ${locale} with item ${i} selected`).toEqual([]);
      }
    },
  );
});

describe('install guide', () => {
  it.each(sizes.flatMap(([w, h]) => locales.map((l) => [w, h, l] as const)))(
    'at %ix%i in %s: the recommended tile takes two lines with its icon whole; the command breaks only between words',
    async (w, h, locale) => {
      const page = await openAt(profilesCore(locale), '#/agents/codex', w, h);
      await page.locator('.install-guide').first().click();
      const dialog = page.locator('dialog[open]');
      await dialog.waitFor();
      expect(await geometry<string[]>(page, 'installGuideProblems()')).toEqual([]);
      expect(await dialog.locator('.installer-download.recommended').textContent()).toMatch(/^ ?macOS · Apple Silicon DMG · /);
      expect(await dialog.locator('.install-command').textContent()).toMatch(/^npm install -g @openai\/codex@latest --registry=https:\/\//);
      await page.screenshot({ path: resolve(shotsDir, `layout-install-guide-${locale}-${w}x${h}.png`) });
    },
  );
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
    page.evaluate(
      ([sel, v]) => {
        const e = document.querySelector(sel) as HTMLInputElement;
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(e, v);
        e.dispatchEvent(new Event('input', { bubbles: true }));
      },
      [selector, value] as const,
    );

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

  it.each(sizes)("at %ix%i: first focus on the key field, and a test's outcome scrolled into view", async (w, h) => {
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
      return (
        document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b ||
        b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))
      );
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

describe('what the agent page says', () => {
  // Codex and Claude Code are installed in the fixture; each probe answers
  // with the status set here.
  const probing = (status: string, version: string | null) =>
    workspaceCore().on('agent_probe_version', (call) =>
      answerFrom('agent_probe_version.json', call.args.request.requestId, (d) => {
        d.agentId = call.args.request.payload.agentId;
        d.status = status;
        d.version = version;
        d.edition = 'cli';
        d.desktopVersion = null;
        if (status === 'failed')
          d.error = { code: 'VERSION_EXIT_FAILED', message: '程序已安装，但版本命令执行失败。请检查运行时或重新安装。', retryable: true };
      }),
    );

  it.each([
    ['success', '2.3.1', 'status on', 'lucide-check', 'Version 2.3.1'],
    ['installed_unknown', null, 'status', 'dot', 'Installed, version unknown'],
    ['failed', null, 'status warn', 'lucide-triangle', 'Version check failed'],
  ])('a probe answering %s: the header icon follows the text', async (status, version, className, icon, text) => {
    const page = await open(probing(status, version), '#/agents/claude-code');
    await expect.poll(() => page.locator('.agent-header-actions .status').textContent()).toBe(text);
    const badge = await geometry<{ className: string; icon: string; text: string }>(page, 'versionBadge()');
    expect(badge.className).toBe(className);
    expect(badge.icon.startsWith(icon), badge.icon).toBe(true);
  });

  it('"Checked" and the time of the balance with a blank between, in English', async () => {
    const page = await open(workspaceCore(), '#/agents/claude-code');
    const line = page.locator('.usage-strip small');
    expect(await line.textContent()).toMatch(/^Checked \d{1,2}\/\d{1,2}\/\d{4}, /);
  });
});
