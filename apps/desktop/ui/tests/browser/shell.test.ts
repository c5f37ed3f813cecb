import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { answerFrom, type CoreCall } from './mock-core';
import { count, drainTasks, shotsDir, workspaceCore, workspacePages } from './workspace';

const { rigs, open, openFrozen } = workspacePages();

describe('workspace shell', () => {
  it('opens the stored page when the hash is empty', async () => {
    // Page time stands still: the first frame waits for start-up's reads
    // however long this machine takes to give them.
    const started = performance.now();
    const page = await openFrozen(workspaceCore({ rememberPage: true, lastRoute: '/agents/claude-code' }), '');
    await page.locator('.profile').nth(1).waitFor();
    console.log(`page load to the profile cards shown (mock core): ${(performance.now() - started).toFixed(1)} ms`);
    await page.locator('[data-page=claude_code]').waitFor();
    expect(await page.locator('.profile').count()).toBe(2);
    expect(await page.locator('.bread strong').textContent()).toBe('Claude Code');
    expect(new URL(page.url()).hash).toBe('#/agents/claude-code');
    expect(await page.locator('nav .navitem.active').textContent()).toBe('Claude Code');
    expect(await page.locator('nav [aria-current=page]').count()).toBe(1);
    // The built first frame (Home without values, busy), then the stored
    // page: no Home with values before it.
    expect(await page.evaluate(() => (window as any).__ortaviStates)).toEqual(['loading', 'claude_code']);
    expect(await page.evaluate(() => (window as any).__ortaviErrors)).toEqual([]);
  });

  it('a hash present at start wins over the stored page', async () => {
    const core = workspaceCore({ rememberPage: true, lastRoute: '/agents/codex' });
    const page = await open(core, '#/settings');
    expect(await page.locator('[data-page]').getAttribute('data-page')).toBe('settings');
    expect(await page.locator('.pagehead h1').textContent()).toBe('Settings');
    expect(count(core, 'settings_update')).toBe(0);
  });

  it('saves the pages one after another, each with the newest revision', async () => {
    const core = workspaceCore({ rememberPage: true, lastRoute: '/home' });
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const order: string[] = [];
    const save = (core as any).handlers.get('settings_update');
    core.on('settings_update', async (call: CoreCall, progress) => {
      order.push(`start ${call.args.request.payload.patch.lastRoute ?? 'locale'}`);
      if (order.length === 1) await held;
      const answer = save(call, progress);
      order.push(`end ${call.args.request.payload.patch.lastRoute ?? 'locale'}`);
      return answer;
    });
    const page = await open(core);
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('button', { name: 'Codex', exact: true }).click();
    await page.getByRole('button', { name: 'English' }).click();
    await page.waitForTimeout(200);
    expect(order).toEqual(['start /settings']);
    release();
    await page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
    expect(order).toEqual(['start /settings', 'end /settings', 'start /agents/codex', 'end /agents/codex', 'start locale', 'end locale']);
    const revisions = core.calls.filter((c) => c.command === 'settings_update').map((c) => c.args.request.payload.expectedRevision);
    expect(revisions).toEqual([0, 1, 2]);
    expect(await page.locator('[role=alert]').count()).toBe(0);
    expect(await page.locator('.bread strong').textContent()).toBe('Codex');
    expect(await page.title()).toBe('Corvana · 本地 AI 工具管理');
  });

  it('polls with its first tick, and not while hidden, busy or in a dialog', async () => {
    const core = workspaceCore();
    let releaseSwitch!: () => void;
    core.on('profile_switch', async (call) => {
      await new Promise<void>((r) => (releaseSwitch = r));
      return answerFrom('agent_profile.json', call.args.request.requestId);
    });
    const page = await openFrozen(core, '#/agents/claude-code');
    const polls = () => count(core, 'profiles_get');
    expect(polls()).toBe(1);
    await page.clock.runFor(4_999);
    expect(polls()).toBe(1);
    await page.clock.runFor(1);
    await expect.poll(polls).toBe(2);
    await page.evaluate(() => {
      (window as any).__testFocus = true;
      window.dispatchEvent(new Event('focus'));
    });
    await expect.poll(polls).toBe(3);
    await page.clock.runFor(5_000);
    await expect.poll(polls).toBe(4);

    // Hidden: neither the timer nor the visibility change asks.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.clock.runFor(15_000);
    expect(polls()).toBe(4);
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await expect.poll(polls).toBe(5);

    // Busy: the switch re-reads once, then the poll stays quiet until it ends.
    await page.getByRole('article', { name: 'Anthropic configuration card' }).locator('.switchbutton').click();
    await expect.poll(polls).toBe(6);
    await expect.poll(() => count(core, 'profile_switch')).toBe(1);
    expect(await page.locator('.switchbutton[aria-busy=true]').count()).toBe(2);
    await page.clock.runFor(12_000);
    expect(polls()).toBe(6);
    releaseSwitch();
    await page.locator('.toast').waitFor();
    expect(await page.locator('.toast').textContent()).toBe('Original configuration restored. Start a new agent session.');
    await page.clock.runFor(5_000);
    await expect.poll(polls).toBe(7);
    await page.locator('.toast').waitFor({ state: 'detached' });

    // A dialog: opening re-reads once, then nothing until it closes.
    await page.getByRole('article', { name: 'Corvana configuration card' }).getByRole('button', { name: 'Note' }).click();
    await expect.poll(polls).toBe(8);
    await page.clock.runFor(12_000);
    expect(polls()).toBe(8);
  });

  it('after a failed start-up the language switch and the Settings switches do nothing', async () => {
    const core = workspaceCore();
    core.on('app_bootstrap', (call) => ({
      ok: false,
      requestId: call.args.request.requestId,
      error: { code: 'LOCAL_CORE_UNAVAILABLE', message: '本地核心暂时不可用，请重新启动应用。', retryable: true },
    }));
    const page = await open(core, '#/settings');
    expect(await page.getByRole('alert').textContent()).toContain('The operation could not be completed. Please retry.');
    expect(await page.locator('.language-switch').isDisabled()).toBe(true);
    const remember = page.getByRole('checkbox', { name: 'Remember the last page' });
    expect(await remember.isChecked()).toBe(false);
    await remember.click();
    await page.waitForTimeout(200);
    expect(await remember.isChecked()).toBe(false);
    expect(count(core, 'settings_update')).toBe(0);
  });

  it('with scanning at start off there is no poll until it is turned on', async () => {
    const core = workspaceCore();
    const boot = (core as any).handlers.get('app_bootstrap');
    core.on('app_bootstrap', (call: CoreCall, progress) => {
      const answer: any = boot(call, progress);
      answer.data.settings.scanOnStartup = false;
      return answer;
    });
    const page = await openFrozen(core, '#/settings');
    await page.clock.runFor(20_000);
    expect(count(core, 'agents_scan')).toBe(0);
    expect(count(core, 'profiles_get')).toBe(0);
    const scanSwitch = page.getByRole('checkbox', { name: 'Detect agents on startup' });
    await scanSwitch.click();
    await expect.poll(() => count(core, 'settings_update')).toBe(1);
    // The poll starts once the page has taken the answer: the switch enabled
    // again, then the effect after that render (the page's queued tasks; the
    // page clock is paused).
    await expect.poll(() => scanSwitch.isDisabled()).toBe(false);
    expect(await scanSwitch.isChecked()).toBe(true);
    await drainTasks(page);
    await page.clock.runFor(4_999);
    expect(count(core, 'profiles_get')).toBe(0);
    await page.clock.runFor(1);
    await expect.poll(() => count(core, 'profiles_get')).toBe(1);
  });

  it('a switch as the page sees it', async () => {
    const page = await open(workspaceCore(), '#/agents/claude-code');
    const card = page.getByRole('article', { name: 'Anthropic configuration card' });
    const t0 = await page.evaluate(() => performance.now());
    await card.locator('.switchbutton').click();
    await page.locator('.toast').waitFor();
    const t1 = await page.evaluate(() => performance.now());
    console.log(`one switch, click to toast (mock core): ${(t1 - t0).toFixed(1)} ms`);
    expect(await page.locator('.toast').textContent()).toBe('Original configuration restored. Start a new agent session.');
  });

  it('drops a switch answer that arrives after navigating away', async () => {
    const core = workspaceCore();
    let releaseSwitch!: () => void;
    core.on('profile_switch', async (call) => {
      await new Promise<void>((r) => (releaseSwitch = r));
      return answerFrom('agent_profile.json', call.args.request.requestId, (d) => (d.agentId = 'claude_code'));
    });
    const page = await open(core, '#/agents/claude-code');
    await page.getByRole('article', { name: 'Anthropic configuration card' }).locator('.switchbutton').click();
    await expect.poll(() => count(core, 'profile_switch')).toBe(1);
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    releaseSwitch();
    await page.waitForTimeout(300);
    expect(await page.locator('.toast').count()).toBe(0);
    expect(await page.locator('[data-agent=claude_code] .status').textContent()).toBe('Using Corvana');
  });
});

describe('screenshots', () => {
  it('of Home, Settings and an agent page in both languages and two sizes', async () => {
    mkdirSync(shotsDir, { recursive: true });
    for (const locale of ['en', 'zh-CN'] as const) {
      const page = await open(workspaceCore({ locale }));
      for (const [w, h] of [
        [1240, 860],
        [960, 680],
      ] as const) {
        await page.setViewportSize({ width: w, height: h });
        for (const [name, hash] of [
          ['home', '#/home'],
          ['settings', '#/settings'],
          ['claude-code', '#/agents/claude-code'],
        ] as const) {
          await page.evaluate((x) => (location.hash = x), hash);
          await page.locator(`[data-page=${name.replace('-', '_')}]`).waitFor();
          await page.screenshot({ path: resolve(shotsDir, `${name}-${locale}-${w}x${h}.png`), fullPage: false });
        }
      }
      await rigs.close();
    }
  }, 120_000);
});
