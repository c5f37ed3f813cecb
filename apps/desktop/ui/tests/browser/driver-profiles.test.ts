// The page against the real command layer with its profiles: the six
// agents, and a switch end to end with the files on disk.
import { readFile } from 'node:fs/promises';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { direct, driver, driverPages, originalSettings, relayOrigin } from './driver-fixture';

const { start, goto } = driverPages();
// The real core under a loaded machine answers in seconds, not milliseconds.
const slow = { timeout: 30_000 };

const siteCard = (page: Page) => page.getByRole('article', { name: 'Corvana configuration card' });
const originalCard = (page: Page) => page.getByRole('article', { name: /configuration card$/ }).last();

describe.skipIf(!driver)('profiles against the headless driver', { timeout: 120_000 }, () => {
  it('shows the six agents with their profiles', async () => {
    const { rig } = await start();
    const { page } = rig;
    await page.goto(`${rig.server.origin}/index.html#/home`);
    const cardsMs = await page.evaluate(
      () =>
        new Promise<number>((done) => {
          // The workspace's cards, not the built first frame's.
          const check = () =>
            document.querySelectorAll('[data-testid=workspace] .agentcard').length === 6 ? done(performance.now()) : requestAnimationFrame(check);
          check();
        }),
    );
    console.log(`page load to the six agent cards shown (driver, fixture home): ${cardsMs.toFixed(1)} ms`);
    expect(await page.locator('[role=alert]').count()).toBe(0);
    expect(await page.locator('[data-agent=claude_code] .status').textContent()).toBe('Installed');
    expect(await page.locator('[data-agent=opencode] .status').textContent()).toBe('Not installed');
  });
  it('writes the relay profile, shows the toast, and restores the original bytes', async () => {
    const { core, rig, fixture: fx } = await start();
    const { page } = rig;
    await page.clock.install();
    await goto(rig, '#/agents/claude-code');

    // The key goes in through the editor; saving alone changes no file.
    await siteCard(page).getByRole('button', { name: 'Edit' }).click();
    const editor = page.getByRole('dialog', { name: 'Claude Code · Corvana configuration' });
    await editor.waitFor();
    await page.locator('#profile-key').fill('sk-ui-end-to-end-0123456789');
    await page.locator('#profile-model').fill('claude-sonnet-4-5');
    await editor.getByRole('button', { name: 'Save only' }).click();
    await editor.waitFor({ state: 'detached' });
    expect(await readFile(fx.settingsPath, 'utf8')).toBe(originalSettings);

    // The core has switched while the page still waits: the card is busy.
    const release = core.hold('profile_switch');
    const t0 = await page.evaluate(() => performance.now());
    await siteCard(page).locator('.switchbutton').click();
    await expect.poll(() => core.answered.includes('profile_switch'), slow).toBe(true);
    expect(await page.locator('.switchbutton[aria-busy=true]').count()).toBe(2);
    const written = await readFile(fx.settingsPath, 'utf8');
    expect(written).toContain(relayOrigin);
    expect(written).toContain('sk-ui-end-to-end-0123456789');
    expect(written).toContain('"DISABLE_TELEMETRY": "1"');
    release();
    const toast = page.locator('.toast');
    await toast.waitFor();
    const t1 = await page.evaluate(() => performance.now());
    expect(await toast.textContent()).toBe('Corvana is active. Start a new agent session to use this configuration.');
    await page.clock.fastForward(5_000);
    await toast.waitFor({ state: 'detached' });
    expect(await page.locator('.switchbutton[aria-busy=true]').count()).toBe(0);

    // The page's switch beside the same switch through the driver alone.
    const t2 = await page.evaluate(() => performance.now());
    await originalCard(page).locator('.switchbutton').click();
    await toast.waitFor();
    const t3 = await page.evaluate(() => performance.now());
    expect(await toast.textContent()).toBe('Original configuration restored. Start a new agent session.');
    expect(await readFile(fx.settingsPath, 'utf8')).toBe(originalSettings);
    // The page re-reads the profiles before it switches; so does this.
    const d0 = performance.now();
    const profile = (await direct(core.inner, 'profiles_get', {})).find((p: any) => p.agentId === 'claude_code');
    const d1 = performance.now();
    const switched = await direct(core.inner, 'profile_switch', { agentId: 'claude_code', revision: profile.revision, kind: 'site' });
    const d2 = performance.now();
    await direct(core.inner, 'profile_switch', { agentId: 'claude_code', revision: switched.revision, kind: 'original' });
    console.log(
      `one switch as the page sees it (click to toast): to the relay ${(t1 - t0).toFixed(1)} ms (answer held), back ${(t3 - t2).toFixed(1)} ms; ` +
        `through the driver alone: re-read ${(d1 - d0).toFixed(1)} ms + switch ${(d2 - d1).toFixed(1)} ms`,
    );
    expect(await readFile(fx.settingsPath, 'utf8')).toBe(originalSettings);
  });

  it('drops the answer of a switch when the user has navigated away', async () => {
    const { core, rig, fixture: fx } = await start();
    const { page } = rig;
    await goto(rig, '#/agents/claude-code');
    const profile = (await direct(core.inner, 'profiles_get', {})).find((p: any) => p.agentId === 'claude_code');
    await direct(core.inner, 'profile_save', {
      agentId: 'claude_code',
      revision: profile.revision,
      key: 'sk-ui-navigate-0123456789',
      model: 'claude-sonnet-4-5',
      activate: false,
    });
    await page.getByRole('button', { name: 'Refresh', exact: true }).click();
    await expect.poll(() => siteCard(page).locator('.switchbutton').textContent(), slow).toBe('Activate');

    const release = core.hold('profile_switch');
    await siteCard(page).locator('.switchbutton').click();
    await expect.poll(() => core.answered.includes('profile_switch'), slow).toBe(true);
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    release();
    await page.waitForTimeout(300);
    expect(await page.locator('.toast').count()).toBe(0);
    expect(await readFile(fx.settingsPath, 'utf8')).toContain('sk-ui-navigate-0123456789');
    await page.getByRole('button', { name: 'Claude Code', exact: true }).click();
    await page.getByRole('button', { name: 'Refresh', exact: true }).click();
    await expect.poll(() => siteCard(page).locator('.switchbutton').textContent(), slow).toBe('Active');
  });
});
