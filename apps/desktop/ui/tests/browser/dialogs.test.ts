// The profile dialogs and the update panel in chromium against the mock core.
import { mkdirSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { answerFrom, type MockCore } from './mock-core';
import { pausedClock } from './rig';
import { count, held, payloadsOf, shotsDir, workspaceCore, workspacePages } from './workspace';

const { rigs, open, current } = workspacePages();

const editorCore = () =>
  workspaceCore()
    .on('profile_read_draft', (call) =>
      answerFrom('profile_read_draft.json', call.args.request.requestId, (d) => {
        d.key = 'sk-old';
        d.model = 'claude-sonnet-4';
        d.advanced = { 'env.CLAUDE_CODE_EFFORT_LEVEL': 'medium', 'env.DISABLE_AUTOUPDATER': '1' };
      }),
    )
    .on('profile_save', (call) => answerFrom('agent_profile.json', call.args.request.requestId, (d) => (d.agentId = 'claude_code')));

const siteCard = (page: Page) => page.getByRole('article', { name: 'Corvana configuration card' });
const editor = (page: Page) => page.getByRole('dialog', { name: 'Claude Code · Corvana configuration' });

// A page clock that moves only when the test moves it.
const holdClock = (page: Page) => pausedClock(page, 1);

async function openEditor(core: MockCore) {
  const page = await open(core, '#/agents/claude-code');
  await siteCard(page).getByRole('button', { name: 'Edit' }).click();
  await expect.poll(() => page.locator('#profile-key').inputValue()).toBe('sk-old');
  return page;
}

describe('profile editor', () => {
  it('sends key and model trimmed, with no advanced object when nothing was touched', async () => {
    const core = editorCore();
    const page = await openEditor(core);
    await page.locator('#profile-key').fill('  sk-new \t');
    await page.locator('#profile-model').fill('  claude-opus-4  ');
    await editor(page).getByRole('button', { name: 'Save & activate' }).click();
    await editor(page).waitFor({ state: 'detached' });
    const [payload] = payloadsOf(core, 'profile_save');
    const revision = payloadsOf(core, 'profile_read_draft')[0].revision;
    expect(payload).toEqual({ agentId: 'claude_code', revision, key: 'sk-new', model: 'claude-opus-4', activate: true });
    expect(await page.locator('.toast').textContent()).toBe('Corvana is active. Your original configuration is preserved.');
  });

  it('refuses a key of spaces: no test, no save, not even by Enter; Enter then does the highlighted Save & activate', async () => {
    const core = editorCore();
    const page = await openEditor(core);
    const d = editor(page);
    await page.locator('#profile-key').fill('   ');
    for (const name of ['Test model', 'Save only', 'Save & activate']) {
      expect(await d.getByRole('button', { name }).isDisabled(), name).toBe(true);
    }
    await page.locator('#profile-key').press('Enter');
    await page.locator('#profile-model').fill('   ');
    await page.locator('#profile-key').fill('sk-x');
    await page.locator('#profile-model').press('Enter');
    await page.waitForTimeout(200);
    expect(count(core, 'profile_save')).toBe(0);
    await page.locator('#profile-model').fill(' m ');
    await page.locator('#profile-model').press('Enter');
    await expect.poll(() => payloadsOf(core, 'profile_save')).toMatchObject([{ key: 'sk-x', model: 'm', activate: true }]);
    expect(await page.locator('.toast').textContent()).toBe('Corvana is active. Your original configuration is preserved.');
  });

  it('highlights Save only where the profile cannot be applied, and Enter does that', async () => {
    const core = editorCore().on('profiles_get', (call) =>
      answerFrom('profiles_get.json', call.args.request.requestId, (list: any[]) => {
        for (const p of list) p.canApply = false;
      }),
    );
    const page = await openEditor(core);
    const d = editor(page);
    expect(await d.locator('.modalfoot button.primary').textContent()).toBe('Save only');
    expect(await d.getByRole('button', { name: 'Save & activate' }).isDisabled()).toBe(true);
    await page.locator('#profile-model').press('Enter');
    await expect.poll(() => payloadsOf(core, 'profile_save')).toMatchObject([{ key: 'sk-old', activate: false }]);
  });

  it('sends only the advanced keys the touched fields reported', async () => {
    const core = editorCore();
    const page = await openEditor(core);
    await page.getByText('Advanced settings').click();
    await page.getByLabel('Reasoning effort').selectOption({ label: 'High' });
    await page.getByLabel('Hide AI attribution in commits and PRs').selectOption({ label: 'Hide attribution and session links' });
    await editor(page).getByRole('button', { name: 'Save only' }).click();
    await editor(page).waitFor({ state: 'detached' });
    const [payload] = payloadsOf(core, 'profile_save');
    expect(payload.advanced).toEqual({
      'env.CLAUDE_CODE_EFFORT_LEVEL': 'high',
      'attribution.commit': '',
      'attribution.pr': '',
      'attribution.sessionUrl': false,
    });
    expect(payload.key).toBe('sk-old');
  });

  it('stays open on Escape, twice, while saving; afterwards Escape closes it', async () => {
    const core = editorCore();
    const save = held<void>();
    core.on('profile_save', async (call) => {
      await save.promise;
      return answerFrom('failure_profile_conflict.json', call.args.request.requestId);
    });
    const page = await openEditor(core);
    const d = editor(page);
    await d.getByRole('button', { name: 'Save only' }).click();
    await d.getByRole('button', { name: 'Saving…' }).waitFor();
    expect(await d.getByRole('button', { name: 'Close' }).isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await page.waitForTimeout(200);
    expect(await d.evaluate((e) => (e as HTMLDialogElement).open)).toBe(true);
    save.release();
    await d.getByRole('alert').waitFor();
    expect(await d.getByRole('alert').textContent()).toBe('The local configuration or card changed. Refresh and try again. No new changes were overwritten.');
    expect(await page.locator('#profile-key').inputValue()).toBe('sk-old');
    await page.keyboard.press('Escape');
    await d.waitFor({ state: 'detached' });
  });

  // The core cannot say that a prompt is up: the page tells from the time
  // the save has waited, on a page clock only the test moves.
  it('says a keyring prompt may be waiting once a save has waited, and Cancel ends the keychain call', async () => {
    const core = editorCore();
    const save = held<void>();
    core.on('profile_save', async (call) => {
      await save.promise;
      const error = { code: 'VAULT_UNAVAILABLE', message: '系统凭据库不可用或访问被拒绝；未使用明文存储。', retryable: true };
      return { ok: false, requestId: call.args.request.requestId, error };
    });
    core.on('keychain_cancel', (call) => {
      save.release();
      return { ok: true, requestId: call.args.request.requestId, data: true };
    });
    const page = await openEditor(core);
    await holdClock(page);
    const d = editor(page);
    const hint = d.getByText('Waiting for the system keyring: an unlock prompt may be waiting for your password.', { exact: false });
    await d.getByRole('button', { name: 'Save & activate' }).click();
    await d.getByRole('button', { name: 'Saving…' }).waitFor();
    await page.clock.runFor(1_000);
    expect(await hint.count()).toBe(0);
    expect(await d.getByRole('button', { name: 'Cancel' }).isDisabled()).toBe(true);
    expect(await d.getByRole('button', { name: 'Close' }).isDisabled()).toBe(true);
    await page.clock.runFor(1_000);
    await hint.waitFor();
    expect(await d.getByRole('button', { name: 'Close' }).isDisabled()).toBe(false);
    await d.getByRole('button', { name: 'Cancel' }).click();
    await d.getByRole('alert').waitFor();
    expect(await d.getByRole('alert').textContent()).toBe('Cancelled: the keyring’s unlock request was closed and nothing was saved.');
    expect(count(core, 'keychain_cancel')).toBe(1);
    // Still open, the hint gone, the fields as they were: the user may try again.
    expect(await hint.count()).toBe(0);
    expect(await page.locator('#profile-key').inputValue()).toBe('sk-old');
    expect(await d.getByRole('button', { name: 'Save & activate' }).isDisabled()).toBe(false);
  });

  it('keeps waiting when nothing waits on the keyring, and Escape then cancels too', async () => {
    const core = editorCore();
    const save = held<void>();
    core.on('profile_save', async (call) => {
      await save.promise;
      return answerFrom('agent_profile.json', call.args.request.requestId, (d) => (d.agentId = 'claude_code'));
    });
    core.on('keychain_cancel', (call) => ({ ok: true, requestId: call.args.request.requestId, data: false }));
    const page = await openEditor(core);
    await holdClock(page);
    const d = editor(page);
    await d.getByRole('button', { name: 'Save & activate' }).click();
    await d.getByRole('button', { name: 'Saving…' }).waitFor();
    await page.clock.runFor(2_000);
    await d.getByText('Waiting for the system keyring', { exact: false }).waitFor();
    await page.keyboard.press('Escape');
    await d.getByText('Nothing is waiting on the keyring; still waiting for the local core to answer.').waitFor();
    expect(count(core, 'keychain_cancel')).toBe(1);
    expect(await d.evaluate((e) => (e as HTMLDialogElement).open)).toBe(true);
    // The prompt answered after all: the save ends as saves do.
    save.release();
    await d.waitFor({ state: 'detached' });
    expect(await page.locator('.toast').textContent()).toBe('Corvana is active. Your original configuration is preserved.');
  });

  it('says so too while the saved key is read, and Cancel there ends the read', async () => {
    const core = editorCore();
    const draft = held<void>();
    core.on('profile_read_draft', async (call) => {
      await draft.promise;
      const error = { code: 'VAULT_UNAVAILABLE', message: '系统凭据库不可用或访问被拒绝；未使用明文存储。', retryable: true };
      return { ok: false, requestId: call.args.request.requestId, error };
    });
    core.on('keychain_cancel', (call) => {
      draft.release();
      return { ok: true, requestId: call.args.request.requestId, data: true };
    });
    const page = await open(core, '#/agents/claude-code');
    await holdClock(page);
    await siteCard(page).getByRole('button', { name: 'Edit' }).click();
    const d = editor(page);
    await d.waitFor();
    await page.clock.runFor(2_000);
    await d.getByText('The saved configuration is read once it is unlocked, or you can cancel.', { exact: false }).waitFor();
    await d.getByRole('button', { name: 'Cancel' }).click();
    await d.getByRole('alert').waitFor();
    expect(await d.getByRole('alert').textContent()).toBe('Cancelled: the keyring’s unlock request was closed and the saved configuration was not read.');
    expect(count(core, 'keychain_cancel')).toBe(1);
    // Nothing waits any more: Cancel closes the dialog.
    await d.getByRole('button', { name: 'Cancel' }).click();
    await d.waitFor({ state: 'detached' });
  });

  it('gives the focus back to the button that opened it', async () => {
    const page = await open(editorCore(), '#/agents/claude-code');
    const note = siteCard(page).getByRole('button', { name: 'Note' });
    await note.click();
    const d = page.getByRole('dialog', { name: 'Configuration note' });
    await d.waitFor();
    expect(await page.evaluate(() => document.activeElement?.closest('dialog') !== null)).toBe(true);
    await page.keyboard.press('Escape');
    await d.waitFor({ state: 'detached' });
    expect(await note.evaluate((e) => e === document.activeElement)).toBe(true);
  });
});

describe('files dialog', () => {
  const json = '{\n  "env": {\n    "ANTHROPIC_AUTH_TOKEN": "sk-secret-1",\n    "BACKUP": "sk-secret-1"\n  },\n  "model": "opus"\n}\n';
  const yaml = 'token: &t "sk-secret-2"\nagain: *t\n';
  const filesCore = () =>
    workspaceCore().on('profile_documents', (call) => ({
      ok: true,
      requestId: call.args.request.requestId,
      data: [
        {
          path: '/root/.claude/settings.json',
          format: 'json',
          text: json,
          data: JSON.parse(json),
          sensitivePaths: [['env', 'ANTHROPIC_AUTH_TOKEN']],
        },
        {
          path: '/root/.claude/profiles/desktop/cordis.patch.yml',
          format: 'yaml',
          text: yaml,
          data: { token: 'sk-secret-2', again: 'sk-secret-2' },
          sensitivePaths: [['again']],
        },
      ],
    }));

  // The clipboard, recorded; refused while __refuseClipboard is set.
  const recordClipboard = (page: Page) =>
    page.addInitScript(() => {
      const w = window as any;
      w.__copied = [];
      Object.defineProperty(navigator, 'clipboard', {
        configurable: true,
        value: {
          writeText: async (text: string) => {
            if (w.__refuseClipboard) throw new DOMException('refused', 'NotAllowedError');
            w.__copied.push(text);
          },
        },
      });
    });

  it('masks every occurrence, shows all on request and copies exactly what is shown', async () => {
    const page = await open(filesCore(), '#/agents/claude-code', recordClipboard);
    await siteCard(page).getByRole('button', { name: 'View' }).click();
    const d = page.getByRole('dialog', { name: 'Claude Code · Corvana' });
    const raw = d.getByRole('textbox', { name: 'Configuration contents' });
    await raw.waitFor();
    const masked = json.replaceAll('"sk-secret-1"', '"••••••••"');
    expect(await raw.inputValue()).toBe(masked);
    expect(await d.getByRole('button', { name: 'settings.json' }).getAttribute('aria-pressed')).toBe('true');
    expect(await d.locator('.file-path').textContent()).toBe('/root/.claude/settings.json');

    const status = d.locator('.copy-status');
    await d.getByRole('button', { name: 'Copy displayed text' }).click();
    await expect.poll(() => status.textContent()).toBe('Displayed text copied');

    await d.getByRole('checkbox', { name: 'Show credentials' }).check();
    expect(await status.textContent()).toBe('');
    expect(await raw.inputValue()).toBe(json);
    await d.getByRole('button', { name: 'Copy full contents' }).click();
    await expect.poll(() => status.textContent()).toBe('Complete contents copied');
    expect(await page.evaluate(() => (window as any).__copied)).toEqual([masked, json]);

    // A YAML alias cannot be masked in place: the whole text stays hidden.
    await d.getByRole('checkbox', { name: 'Show credentials' }).uncheck();
    await d.getByRole('button', { name: 'desktop/cordis.patch.yml' }).click();
    expect(await raw.inputValue()).toBe('••••••••\n');
    await page.evaluate(() => ((window as any).__refuseClipboard = true));
    await d.getByRole('button', { name: 'Copy displayed text' }).click();
    await expect.poll(() => status.textContent()).toBe('Clipboard access failed. Select the text and copy it manually.');
    await d.getByRole('checkbox', { name: 'Show credentials' }).check();
    expect(await raw.inputValue()).toBe(yaml);
  });
});

describe('application update', () => {
  const notes = (trap: string) =>
    [
      '## What is new',
      '',
      'Raw <b>bold</b> inline.',
      '',
      '<div class="injected">block html</div>',
      '',
      '<script>window.__pwned = 1</script>',
      '',
      `- [notes](${trap}/notes) and [local](file:///etc/passwd) and [script](javascript:alert(1))`,
      `- ![a diagram](${trap}/pixel.png)`,
    ].join('\n');

  it('installs with progress out of order and invalid, and a failure enables the button again', async () => {
    const core = workspaceCore();
    const answer = held<void>();
    let send!: (raw: unknown) => void;
    core.on('app_check_update', (call) => answerFrom('app_check_update.json', call.args.request.requestId));
    core.on('app_install_update', async (call, progress) => {
      send = progress;
      await answer.promise;
      return {
        ok: false,
        requestId: call.args.request.requestId,
        error: { code: 'UPDATE_FAILED', message: '更新检查或安装失败，请检查网络与发布配置后重试。', retryable: true },
      };
    });
    const page = await open(core, '#/settings');
    const panel = page.getByRole('region', { name: 'App updates' });
    await panel.getByText('An update is available.').waitFor();
    expect(await panel.getByText('New version: 0.1.4').count()).toBe(1);
    expect(await page.locator('.version-link .update-badge').textContent()).toBe('Update available');

    await panel.getByRole('button', { name: 'Install update and restart' }).click();
    const button = panel.getByRole('button', { name: 'Downloading, verifying and installing…' });
    await button.waitFor();
    expect(await button.isDisabled()).toBe(true);
    await expect.poll(() => payloadsOf(core, 'app_install_update')).toEqual([{ version: '0.1.4' }]);
    const text = panel.locator('.update-progress span');
    const bar = panel.getByRole('progressbar', { name: 'Update progress' });
    const shown = async () => [await text.textContent(), await bar.getAttribute('value')];

    // The second message waits for the first.
    send({ index: 1, message: { stage: 'downloading', downloaded: 500, total: 1000 } });
    await page.waitForTimeout(200);
    expect(await shown()).toEqual(['Downloading update…', null]);
    send({ index: 0, message: { stage: 'downloading', downloaded: 0, total: null } });
    await expect.poll(shown).toEqual(['Downloading update… 50%', '50']);
    // Invalid ones are dropped; the ones after them still arrive.
    send({ index: 'two', message: { stage: 'downloading', downloaded: 900, total: 1000 } });
    send({ index: 2, message: { stage: 'unpacking', downloaded: 900, total: 1000 } });
    send({ index: 3, message: { stage: 'downloading', downloaded: 2000, total: 1000 } });
    await expect.poll(shown).toEqual(['Downloading update… 100%', '100']);
    send({ index: 4, message: { stage: 'downloading', downloaded: 2100, total: null } });
    await expect.poll(shown).toEqual(['Downloading update…', null]);
    send({ index: 5, message: { stage: 'installing', downloaded: 0, total: null } });
    await expect.poll(shown).toEqual(['Verifying and installing update…', null]);

    answer.release();
    await panel.getByRole('alert').waitFor();
    expect(await panel.getByRole('alert').textContent()).toBe(
      'Update check or installation failed. Check your connection and release configuration, then try again.',
    );
    expect(await panel.locator('.update-progress').count()).toBe(0);
    const again = panel.getByRole('button', { name: 'Install update and restart' });
    expect(await again.isEnabled()).toBe(true);
    expect(await panel.getByText('An update is available.').count()).toBe(1);
  });

  it('release notes show no raw HTML and no image, and open web links only through the core', async () => {
    const core = workspaceCore();
    let trapOrigin = '';
    core.on('app_check_update', (call) => answerFrom('app_check_update.json', call.args.request.requestId, (d) => (d.notes = notes(trapOrigin))));
    let linkAnswer = 'no_result.json';
    core.on('web_link_open', (call) => answerFrom(linkAnswer, call.args.request.requestId));
    const page = await open(core, '#/home', async () => {
      trapOrigin = current().trap.origin;
    });
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    const notesBlock = page.getByRole('region', { name: 'Release notes' });
    await notesBlock.waitFor();
    expect(await notesBlock.locator('b, div.injected, script, img').count()).toBe(0);
    expect(await page.evaluate(() => (window as any).__pwned)).toBeUndefined();
    const text = await notesBlock.textContent();
    expect(text).toContain('a diagram');
    expect(text).toContain('local');
    expect(text).not.toContain('block html');
    const links = notesBlock.locator('a');
    expect(await links.count()).toBe(1);
    expect(await links.first().getAttribute('href')).toBe(`${trapOrigin}/notes`);
    expect(await links.first().getAttribute('rel')).toBe('noopener noreferrer');

    const pagesBefore = page.context().pages().length;
    const urlBefore = page.url();
    await links.first().click();
    await expect.poll(() => payloadsOf(core, 'web_link_open')).toEqual([{ url: `${trapOrigin}/notes` }]);
    await page.waitForTimeout(200);
    expect(page.context().pages().length).toBe(pagesBefore);
    expect(page.url()).toBe(urlBefore);
    expect(current().trap.requests).toEqual([]);

    linkAnswer = 'failure_input_invalid.json';
    await links.first().click();
    await page.getByRole('region', { name: 'App updates' }).getByRole('alert').waitFor();
    expect(count(core, 'web_link_open')).toBe(2);
  });
});

// The layout checks the real window's suites run too (every control inside
// the window and hit at its centre, the body shown, Latin punctuation).
const layoutScript = readFileSync(fileURLToPath(new URL('layout-problems.js', import.meta.url)), 'utf8');
const layoutProblems = (page: Page, root?: string): Promise<string[]> =>
  page.evaluate(`(() => { ${layoutScript}\n return layoutProblems(${root ? JSON.stringify(root) : ''}); })()`);

describe('screenshots', () => {
  it('of each dialog and the update panel installing, in both languages and at both window sizes, each one checked', async () => {
    mkdirSync(shotsDir, { recursive: true });
    const sizes = [
      [1240, 860],
      [960, 680],
    ] as const;
    for (const [width, height] of sizes)
      for (const locale of ['en', 'zh-CN'] as const) {
        const core = editorCore();
        const boot = (core as any).handlers.get('app_bootstrap');
        core.on('app_bootstrap', (call: any, progress: any) => {
          const answer: any = boot(call, progress);
          answer.data.settings.locale = locale;
          return answer;
        });
        core.on('app_check_update', (call) => answerFrom('app_check_update.json', call.args.request.requestId));
        core.on('app_install_update', () => new Promise(() => {}));
        core.on('profile_documents', (call) => answerFrom('profile_documents.json', call.args.request.requestId));
        const page = await open(core, '#/agents/claude-code');
        await page.setViewportSize({ width, height });
        const shot = async (name: string, root?: string) => {
          expect(await layoutProblems(page, root), `${name} at ${width}x${height} in ${locale}`).toEqual([]);
          const size = width === sizes[0][0] ? '' : `-${width}x${height}`;
          await page.screenshot({ path: resolve(shotsDir, `dialog-${name}-${locale}${size}.png`) });
        };
        const card = page.locator('article.profile').first();
        const dialog = page.locator('dialog[open]');
        for (const [name, button] of [
          ['editor', 1],
          ['note', 2],
          ['files', 0],
        ] as const) {
          await card.locator('.minor-actions button').nth(button).click();
          await dialog.waitFor();
          if (name === 'editor') {
            await expect.poll(() => page.locator('#profile-key').inputValue()).toBe('sk-old');
            await dialog.locator('.advanced-settings > summary').click();
          }
          if (name === 'files') await dialog.locator('.raw').waitFor();
          await shot(name);
          await page.keyboard.press('Escape');
          await dialog.waitFor({ state: 'detached' });
        }
        await page.locator('.install-guide').first().click();
        await dialog.waitFor();
        await shot('install-guide');
        await page.keyboard.press('Escape');
        await page.locator('nav .navitem').last().click();
        await page.locator('.update-panel .button.primary').click();
        await page.locator('.update-progress').waitFor();
        await shot('update-installing', '.update-panel');
        await rigs.close();
      }
  }, 240_000);
});
