import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { answerFrom, MockCore } from './mock-core';
import { distDir, firstAnswerMs, freezeTime, rigPerTest, type Rig } from './rig';
import { held } from './workspace';
import type { Core } from './mock-core';

const rigs = rigPerTest();
// How long the page's first frame waits for start-up's reads.
const firstFrameWaitMs = 300;
let rig: Rig | undefined;
const startRig = async (core: Core | null) => (rig = await rigs.start(core));

function coreWithLocale(locale: 'en' | 'zh-CN') {
  return new MockCore().on('app_bootstrap', (call) =>
    answerFrom('app_bootstrap.json', call.args.request.requestId, (data) => {
      data.settings.locale = locale;
      data.settings.scanOnStartup = false;
      data.agents[0].executable = { status: 'found', path: '/usr/local/bin/codex', version: '0.47.1' };
    }),
  );
}

describe('workspace start-up in the browser', () => {
  it.each([
    ['en', 'Corvana · Local AI tools', 'Your agent workspace', 'Installed', 'Not installed', 'Corvana key not set'],
    ['zh-CN', 'Corvana · 本地 AI 工具管理', '你的 Agent 工作空间', '已安装', '未安装', '本站 Key 未设置'],
  ] as const)('shows the bootstrap answer in %s', async (locale, title, heading, installed, missing, key) => {
    const core = coreWithLocale(locale);
    rig = await startRig(core);
    await rig.open();
    const { page } = rig;
    await page.getByTestId('workspace').waitFor();
    const ms = await firstAnswerMs(rig);
    console.log(`page load to first answer shown (${locale}): ${ms}`);

    expect(await page.title()).toBe(title);
    expect(await page.getAttribute('html', 'lang')).toBe(locale);
    expect(await page.locator('.home-heading h1').textContent()).toBe(heading);
    expect(await page.locator('[data-agent=codex] .status').textContent()).toBe(installed);
    expect(await page.locator('.agentcard').count()).toBe(6);
    expect(await page.locator('[data-agent=claude_desktop] .status').textContent()).toBe(missing);
    expect(await page.locator('[data-agent=codex] .agentcard-footer > span').first().textContent()).toBe(key);
    expect(await page.locator('.version-link').textContent()).toBe('v0.1.3');
    expect(await page.locator('.draftbar').count()).toBe(0);

    // Start-up asks for nothing else with the scan off; the update watcher checks once the workspace is there.
    await expect.poll(() => core.calls.map((c) => c.command)).toEqual(['app_bootstrap', 'app_check_update']);
    expect(Object.keys(core.calls[0].args)).toEqual(['request']);
    expect(core.calls[0].args.request.payload).toEqual({});
    expect(core.calls[0].args.request.requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(await page.evaluate(() => (window as any).__ortaviViolations)).toEqual([]);
  });

  it('the built first frame stands, busy and whole, until a late core answers; hydrating it reports nothing', async () => {
    // Page time moves only when the test moves it; the answer is held.
    const answer = held();
    const core = new MockCore().on('app_bootstrap', async (call) => {
      await answer.promise;
      return answerFrom('app_bootstrap.json', call.args.request.requestId);
    });
    rig = await startRig(core);
    await freezeTime(rig.page);
    await rig.open();
    const { page } = rig;
    // Start-up asks once the script has taken the frame over.
    await expect.poll(() => core.calls.length).toBe(1);
    const built = await page.evaluate(
      (html) => new DOMParser().parseFromString(html, 'text/html').getElementById('root')!.innerHTML,
      readFileSync(join(distDir, 'index.html'), 'utf8'),
    );
    await page.clock.runFor(5 * firstFrameWaitMs);
    const frame = page.locator('[data-page=home][aria-busy=true]');
    expect(await frame.count()).toBe(1);
    expect(await page.locator('.card.loading').count()).toBe(0);
    expect(await page.getByTestId('workspace').count()).toBe(0);
    expect(await page.locator('.agentcard').count()).toBe(6);
    // Names, descriptions and marks are drawn; the values start-up brings are not.
    expect(await page.locator('.agentcard h3').allTextContents()).toEqual([
      'Codex',
      'Claude Code',
      'OpenCode',
      'DeepSeek Harness',
      'WorkBuddy',
      'Claude Desktop',
    ]);
    const hidden = await page.evaluate(() =>
      ['.statbar .num', '.agentcard .status', '.agentmeta dd', '.agentcard-footer > span:first-child', '.install-guide'].map((sel) =>
        [...document.querySelectorAll(sel)].every((e) => getComputedStyle(e).visibility === 'hidden'),
      ),
    );
    expect(hidden).toEqual([true, true, true, true, true]);
    expect(await page.locator('.agentcard h3').first().isVisible()).toBe(true);
    expect(
      await page.locator('img').evaluateAll((imgs) => imgs.every((i) => (i as HTMLImageElement).complete && (i as HTMLImageElement).naturalWidth > 0)),
    ).toBe(true);
    // Taken over as built: the same markup, no mismatch reported.
    expect(await page.evaluate(() => document.getElementById('root')!.innerHTML)).toBe(built);
    expect(await page.evaluate(() => (window as any).__ortaviErrors)).toEqual([]);

    answer.release();
    await page.getByTestId('workspace').waitFor();
    expect(await page.locator('[aria-busy=true][data-page]').count()).toBe(0);
    expect(await page.locator('[data-agent=codex] .status').evaluate((e) => getComputedStyle(e).visibility)).toBe('visible');
    expect(await page.evaluate(() => (window as any).__ortaviStates)).toEqual(['loading', 'home']);
    expect(await page.evaluate(() => (window as any).__ortaviErrors)).toEqual([]);
    expect(core.calls.filter((c) => c.command === 'app_bootstrap')).toHaveLength(1);
  });

  it.each([
    ['before the first frame', false],
    ['after the first frame waited', true],
  ] as const)('opened at another page, a core that answers %s shows the loading card only then', async (_, late) => {
    // Page time moves only when the test moves it; the answer is held until
    // the first frame has (or has not) run out of waiting.
    const answer = held();
    const core = new MockCore().on('app_bootstrap', async (call) => {
      await answer.promise;
      return answerFrom('app_bootstrap.json', call.args.request.requestId);
    });
    rig = await startRig(core);
    await freezeTime(rig.page);
    await rig.page.addInitScript(() => {
      const w = window as any;
      new MutationObserver(() => (w.__sawLoadingCard ||= document.querySelector('.card.loading') !== null)).observe(document, {
        childList: true,
        subtree: true,
      });
    });
    await rig.page.goto(`${rig.server.origin}/index.html#/settings`);
    await expect.poll(() => core.calls.length).toBe(1);
    if (late) {
      await rig.page.clock.runFor(firstFrameWaitMs - 1);
      expect(await rig.page.locator('.card.loading').count()).toBe(0);
      await rig.page.clock.runFor(1);
      await rig.page.locator('.card.loading').waitFor();
    }
    answer.release();
    await rig.page.getByTestId('workspace').waitFor();
    // The built frame (Home, busy) until the script replaces it, then the page.
    expect(await rig.page.evaluate(() => (window as any).__ortaviStates)).toEqual(['loading', 'settings']);
    expect(await rig.page.evaluate(() => (window as any).__sawLoadingCard === true)).toBe(late);
    expect(await rig.page.evaluate(() => (window as any).__ortaviErrors)).toEqual([]);
    // Start-up asked once, however long the core took.
    expect(core.calls.filter((c) => c.command === 'app_bootstrap')).toHaveLength(1);
  });

  it('shows a refused answer as the translated client error', async () => {
    const core = new MockCore().on('app_bootstrap', (call) =>
      answerFrom('app_bootstrap.json', call.args.request.requestId, (data) => (data.site.siteId = 'elsewhere')),
    );
    rig = await startRig(core);
    await rig.open();
    await rig.page.locator('.inline-error').waitFor();
    expect(await rig.page.locator('.inline-error').textContent()).toBe('The local response format is incompatible. Restart the app. Refresh configuration');
  });

  it('a core error without English reads as the generic sentence', async () => {
    const core = new MockCore().on('app_bootstrap', (call) => ({
      ok: false,
      requestId: call.args.request.requestId,
      error: { code: 'LOCAL_CORE_UNAVAILABLE', message: '本地核心暂时不可用，请重新启动应用。', retryable: true },
    }));
    rig = await startRig(core);
    await freezeTime(rig.page);
    await rig.open();
    await rig.page.locator('.inline-error').waitFor();
    expect(await rig.page.locator('.inline-error').textContent()).toBe('The operation could not be completed. Please retry. Refresh configuration');
    // A start-up that fails leaves the built first frame for Home with its error.
    expect(await rig.page.evaluate(() => (window as any).__ortaviStates)).toEqual(['loading', 'home']);
    expect(await rig.page.locator('[aria-busy=true][data-page]').count()).toBe(0);
  });

  it('without the shell marker the page is the browser preview', async () => {
    rig = await startRig(null);
    await rig.open();
    await rig.page.getByTestId('workspace').waitFor();
    expect(await rig.page.locator('.draftbar').textContent()).toBe('Browser preview · Use the desktop app to manage local files');
    expect(await rig.page.locator('.version-link').textContent()).toBe('v0.0.9');
    expect(await rig.page.locator('.stat strong').allTextContents()).toEqual(['—', '—', '—']);
  });

  it('the page policy stops a fetch to another origin and eval, and allows data: images', async () => {
    rig = await startRig(new MockCore());
    await rig.open();
    const { page, trap } = rig;
    await page.getByTestId('workspace').waitFor();
    // Run from a task of the page itself: code evaluated by the test driver
    // is exempt from the page's eval rule.
    const outcome = await page.evaluate(
      (target) =>
        new Promise<Record<string, string>>((done) =>
          setTimeout(async () => {
            const result: Record<string, string> = {};
            try {
              await fetch(`${target}/leak`);
              result.fetch = 'reached';
            } catch (e) {
              result.fetch = (e as Error).name;
            }
            try {
              // eslint-disable-next-line no-eval
              result.eval = String(eval('1 + 1'));
            } catch (e) {
              result.eval = (e as Error).name;
            }
            try {
              result.function = String(new Function('return 2')());
            } catch (e) {
              result.function = (e as Error).name;
            }
            const load = (src: string) =>
              new Promise<string>((resolve) => {
                const img = new Image();
                img.onload = () => resolve(`loaded ${img.naturalWidth}`);
                img.onerror = () => resolve('blocked');
                img.src = src;
              });
            result.dataImage = await load('data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7');
            result.remoteImage = await load(`${target}/pixel.png`);
            done(result);
          }, 0),
        ),
      trap.origin,
    );
    expect(outcome).toEqual({ fetch: 'TypeError', eval: 'EvalError', function: 'EvalError', dataImage: 'loaded 1', remoteImage: 'blocked' });
    expect(trap.requests).toEqual([]);
    const violations: string[] = await page.evaluate(() => (window as any).__ortaviViolations);
    expect(violations.some((v) => v.startsWith('connect-src'))).toBe(true);
    expect(violations.some((v) => v.startsWith('script-src'))).toBe(true);
    expect(violations.some((v) => v.startsWith('img-src'))).toBe(true);
  });
});
