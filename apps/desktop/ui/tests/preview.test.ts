import { describe, expect, it, vi } from 'vitest';
import { CoreClient } from '../src/core/client';
import { loadBuildSettings } from '../build-settings';
import { scriptedBridge } from './helpers';

const settings = loadBuildSettings();
const desktopRequired = { code: 'DESKTOP_REQUIRED', message: '请在桌面应用中使用此功能。浏览器预览无法访问本地配置。', retryable: false };

function previewClient() {
  const bridge = scriptedBridge(() => {
    throw new Error('preview must not reach the bridge');
  });
  const openTab = vi.fn();
  return { client: new CoreClient({ mode: 'browser', bridge, openTab }), bridge, openTab };
}

describe('browser preview', () => {
  it('bootstrap answers the placeholder workspace', async () => {
    const { client } = previewClient();
    const b = await client.bootstrap();
    expect(b.appVersion).toBe('0.0.9');
    expect(b.contractVersion).toBe('0.2.0-draft.1');
    expect(b.agents.map((a) => [a.agentId, a.name])).toEqual([
      ['codex', 'Codex'],
      ['claude_code', 'Claude Code'],
      ['opencode', 'OpenCode'],
      ['deepseek_harness', 'DeepSeek Harness'],
      ['workbuddy', 'WorkBuddy'],
      ['claude_desktop', 'Claude Desktop'],
    ]);
    for (const a of b.agents) {
      expect(a).toMatchObject({
        executable: { status: 'not_found', path: null, version: null },
        configStatus: 'not_scanned',
        environment: { os: 'unknown', arch: 'unknown', label: '浏览器预览' },
        error: null,
        sources: [],
      });
    }
    expect(b.settings).toEqual({
      revision: 0,
      scanOnStartup: true,
      rememberPage: true,
      lastRoute: '/home',
      locale: 'en',
      inferenceBaseUrl: settings.relayOrigin,
      defaultModel: 'gpt-6-astra',
    });
    expect(b.site).toEqual({
      configured: true,
      siteId: 'corvana',
      apiOrigin: settings.relayOrigin,
      usageEndpoint: `${settings.relayOrigin}/api/usage/token/`,
      credentialGeneration: 0,
      credentialState: 'missing',
      maskedKey: null,
      usage: null,
      error: null,
    });
    await expect(client.siteStatus()).resolves.toEqual(b.site);
  });

  it('profiles is empty, scan gives six placeholders, core-only methods refuse', async () => {
    const { client, bridge } = previewClient();
    await expect(client.profiles()).resolves.toEqual([]);
    expect((await client.scan()).map((a) => a.configStatus)).toEqual(Array(6).fill('not_scanned'));
    const refused = [
      client.switchProfile('codex', 'r', 'site'),
      client.saveKey('k', 0, false),
      client.refreshUsage(0),
      client.removeKey(0),
      client.probeVersion('codex'),
      client.document('s', 'h'),
      client.chooseSource('codex'),
      client.revealSource('s'),
      client.exportDiagnostics(),
      client.profileUsage('codex', 'r'),
      client.installAppUpdate('0.1.4'),
      client.checkAppUpdate(),
      client.launchAgent('codex'),
      client.workbuddyDownloadUrl('win-x64'),
      client.profileDraft('codex', 'r'),
    ];
    for (const p of refused) await expect(p).rejects.toEqual(desktopRequired);
    await expect(client.preview('s', 'h')).rejects.toEqual({ code: 'SOURCE_NOT_AUTHORIZED', message: '该配置来源未授权。', retryable: false });
    expect(bridge.calls).toEqual([]);
  });

  it('settings change in memory, guarded by their revision', async () => {
    const { client } = previewClient();
    const first = await client.updateSettings(0, { locale: 'zh-CN', lastRoute: '/settings' });
    expect(first).toMatchObject({ revision: 1, locale: 'zh-CN', lastRoute: '/settings', scanOnStartup: true });
    await expect(client.updateSettings(0, { locale: 'en' })).rejects.toEqual({
      code: 'REVISION_CONFLICT',
      message: '设置已更新，请重新读取后再试。',
      retryable: false,
    });
    first.locale = 'en'; // the answer is a copy
    expect((await client.bootstrap()).settings).toMatchObject({ revision: 1, locale: 'zh-CN' });
  });

  it('links open in a new tab: public pages by destination, checked web links', async () => {
    const { client, openTab } = previewClient();
    await client.openOfficial('codex');
    await client.openOfficial('corvana');
    await client.openWebLink('http://example.com/x');
    expect(openTab.mock.calls).toEqual([[settings.publicPages.codex], [settings.publicPages.corvana], ['http://example.com/x']]);
    await expect(client.openOfficial('Codex' as never)).rejects.toMatchObject({ code: 'INPUT_INVALID' });
  });
});
