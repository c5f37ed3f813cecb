// The page against the real command layer: start-up, stored settings and
// the page saves.
import { describe, expect, it } from 'vitest';
import { direct, driver, driverPages } from './driver-fixture';
import { firstAnswerMs } from './rig';

const { start, goto } = driverPages();
// The real core under a loaded machine answers in seconds, not milliseconds.
const slow = { timeout: 30_000 };

describe.skipIf(!driver)('the page against the headless driver', { timeout: 120_000 }, () => {
  it('starts in the stored locale on the stored page; a hash at start wins', async () => {
    const { core, rig } = await start({ locale: 'zh-CN', rememberPage: true, lastRoute: '/agents/claude-code' });
    const { page } = rig;
    await goto(rig);
    await page.locator('[data-page=claude_code]').waitFor();
    expect(await page.getAttribute('html', 'lang')).toBe('zh-CN');
    expect(await page.title()).toBe('Corvana · 本地 AI 工具管理');
    expect(new URL(page.url()).hash).toBe('#/agents/claude-code');
    expect(await page.locator('.bread strong').textContent()).toBe('Claude Code');

    await goto(rig, '#/settings');
    expect(await page.locator('[data-page]').getAttribute('data-page')).toBe('settings');
    expect(core.calls.filter((c) => c.command === 'settings_update')).toEqual([]);
    expect((await direct(core.inner, 'app_bootstrap', {})).settings.lastRoute).toBe('/agents/claude-code');
  });

  it("shows the core's own bootstrap answer", async () => {
    const { rig } = await start();
    await goto(rig);
    console.log(`page load to first answer shown (driver): ${await firstAnswerMs(rig)}`);
    expect(await rig.page.locator('.home-heading h1').textContent()).toBe('Your agent workspace');
    expect(await rig.page.locator('.agentcard').count()).toBe(6);
    expect(await rig.page.locator('.agentcard-footer > span').first().textContent()).toBe('Corvana key not set');
  });

  it('saves the pages in order, each with the revision the last save returned', async () => {
    const { core, rig } = await start({ rememberPage: true });
    const { page } = rig;
    await goto(rig, '#/home');
    for (const name of ['Codex', 'Settings', 'Claude Code']) await page.getByRole('button', { name, exact: true }).click();
    await expect.poll(() => core.answered.filter((c) => c === 'settings_update').length, slow).toBe(3);
    const saves = core.calls.filter((c) => c.command === 'settings_update').map((c) => c.payload);
    expect(saves.map((p) => p.patch.lastRoute)).toEqual(['/agents/codex', '/settings', '/agents/claude-code']);
    expect(new Set(saves.map((p) => p.expectedRevision)).size).toBe(3);
    expect(await page.locator('[role=alert]').count()).toBe(0);
    expect((await direct(core.inner, 'app_bootstrap', {})).settings.lastRoute).toBe('/agents/claude-code');
  });
});
