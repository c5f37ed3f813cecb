import { describe, expect, it, vi } from 'vitest';
import { CoreClient } from '../src/core/client';
import { loadBuildSettings } from '../build-settings';
import { golden, goldenFiles, goldenRequestId, scriptedBridge, type Call } from './helpers';

const origin = loadBuildSettings().relayOrigin;

function desktopClient(answer: (call: Call) => unknown, requestId = goldenRequestId) {
  const bridge = scriptedBridge(answer);
  const client = new CoreClient({ mode: 'desktop', bridge, newRequestId: () => requestId });
  return { client, bridge };
}

type Method = (c: CoreClient) => Promise<unknown>;

// Every golden answer, the method whose answer it is and the command sent.
const goldenCases: Array<[file: string, command: string, method: Method]> = [
  ['app_bootstrap.json', 'app_bootstrap', (c) => c.bootstrap()],
  ['site_status.json', 'site_get_status', (c) => c.siteStatus()],
  ['site_status_without_key.json', 'site_save_key', (c) => c.saveKey('sk-x', 3, false)],
  ['agents_scan.json', 'agents_scan', (c) => c.scan()],
  ['config_choose_source.json', 'config_choose_source', (c) => c.chooseSource('codex')],
  ['config_choose_source_cancelled.json', 'config_choose_source', (c) => c.chooseSource('codex')],
  ['agent_probe_version.json', 'agent_probe_version', (c) => c.probeVersion('workbuddy')],
  ['agent_probe_version_not_installed.json', 'agent_probe_version', (c) => c.probeVersion('opencode')],
  ['provider_test.json', 'provider_test', (c) => c.testProvider({ kind: 'k', baseUrl: origin, protocol: 'p', auth: 'a', model: 'm', key: 'sk' })],
  ['provider_test_failed.json', 'profile_test', (c) => c.profileTest('codex', 'r1', undefined, 'm')],
  ['config_read_preview.json', 'config_read_preview', (c) => c.preview('s', 'h')],
  ['config_read_document.json', 'config_read_document', (c) => c.document('s', 'h')],
  ['settings_update.json', 'settings_update', (c) => c.updateSettings(0, { locale: 'zh-CN' })],
  ['diagnostics_export.json', 'diagnostics_export', (c) => c.exportDiagnostics()],
  // A flag answer too: whether a keychain call was waiting.
  ['diagnostics_export.json', 'keychain_cancel', (c) => c.cancelKeychainWait()],
  ['no_result.json', 'config_reveal_source', (c) => c.revealSource('s')],
  ['agent_profile.json', 'profile_usage', (c) => c.profileUsage('claude_code', 'r1')],
  ['agent_profile_failed.json', 'profile_switch', (c) => c.switchProfile('claude_code', 'r1', 'site')],
  ['profiles_get.json', 'profiles_get', (c) => c.profiles()],
  ['profile_documents.json', 'profile_documents', (c) => c.profileDocuments('codex', 'r1', 'site')],
  ['profile_read_draft.json', 'profile_read_draft', (c) => c.profileDraft('codex', 'r1')],
  ['app_check_update.json', 'app_check_update', (c) => c.checkAppUpdate()],
  ['app_check_update_current.json', 'app_check_update', (c) => c.checkAppUpdate()],
  ['agent_check_update.json', 'agent_check_update', (c) => c.checkAgentUpdate('codex')],
  ['workbuddy_download_url.json', 'workbuddy_download_url', (c) => c.workbuddyDownloadUrl('mac-arm64')],
  ['agent_launch.json', 'agent_launch', (c) => c.launchAgent('codex')],
  ['failure_profile_conflict.json', 'profile_note', (c) => c.profileNote('codex', 'r1', 'site', 'n')],
];

describe('golden answers', () => {
  it('every golden file has a case', () => {
    const covered = new Set([...goldenCases.map(([f]) => f), 'failure_input_invalid.json', 'update_progress.json']);
    expect(goldenFiles().filter((f) => !covered.has(f))).toEqual([]);
  });

  it.each(goldenCases)('%s is accepted', async (file, command, method) => {
    const answer = golden(file);
    const { client, bridge } = desktopClient(() => answer);
    const result = method(client);
    if (answer.ok) {
      await expect(result).resolves.toEqual(file === 'no_result.json' ? undefined : answer.data);
    } else {
      await expect(result).rejects.toEqual(answer.error);
    }
    expect(bridge.calls.map((c) => c.command)).toEqual([command]);
    expect(bridge.calls[0].args.request.requestId).toBe(goldenRequestId);
  });

  it('the gate refusal comes back as the core error, with any request id echoed', async () => {
    const answer = golden('failure_input_invalid.json');
    const { client } = desktopClient(() => answer, answer.requestId);
    await expect(client.profiles()).rejects.toEqual({ code: 'INPUT_INVALID', message: '请求无效。', retryable: false });
  });

  it('the answer may come as JSON text', async () => {
    const answer = golden('agent_launch.json');
    const { client } = desktopClient(() => JSON.stringify(answer));
    await expect(client.launchAgent('codex')).resolves.toEqual({ agentId: 'codex', mode: 'cli' });
  });
});

const contractInvalid = { code: 'CONTRACT_INVALID', message: '本地响应格式不匹配，请重新启动应用。', retryable: false };

// [what, golden file, method, change to the parsed answer]
const breakages: Array<[string, string, Method, (a: any) => void]> = [
  ['maskedKey missing from a profile', 'agent_profile.json', (c) => c.profileUsage('codex', 'r'), (a) => delete a.data.maskedKey],
  ['hasKey null', 'agent_profile.json', (c) => c.profileUsage('codex', 'r'), (a) => (a.data.hasKey = null)],
  ['original.name null', 'agent_profile.json', (c) => c.profileUsage('codex', 'r'), (a) => (a.data.original.name = null)],
  ['totalTokens "1e3"', 'agent_profile.json', (c) => c.profileUsage('codex', 'r'), (a) => (a.data.tokenUsage.totalTokens = '1e3')],
  ['totalAvailable "1e3"', 'site_status.json', (c) => c.siteStatus(), (a) => (a.data.usage.totalAvailable = '1e3')],
  ['totalUsed as a number', 'site_status.json', (c) => c.siteStatus(), (a) => (a.data.usage.totalUsed = 98750)],
  ['totalTokens with a minus', 'agent_profile.json', (c) => c.profileUsage('codex', 'r'), (a) => (a.data.tokenUsage.totalTokens = '-1')],
  ['requestCount 1001', 'agent_profile.json', (c) => c.profileUsage('codex', 'r'), (a) => (a.data.tokenUsage.requestCount = 1001)],
  ['unit other than raw_quota', 'site_status.json', (c) => c.siteStatus(), (a) => (a.data.usage.unit = 'usd')],
  ['credentialGeneration 2^53', 'site_status.json', (c) => c.siteStatus(), (a) => (a.data.credentialGeneration = 2 ** 53)],
  ['credentialGeneration -1', 'site_status.json', (c) => c.siteStatus(), (a) => (a.data.credentialGeneration = -1)],
  ['settings revision 1.5', 'settings_update.json', (c) => c.updateSettings(0, {}), (a) => (a.data.revision = 1.5)],
  ['httpStatus beyond 2^53-1', 'provider_test.json', (c) => c.profileTest('codex', 'r', 'k', 'm'), (a) => (a.data.httpStatus = 9007199254740993)],
  ['siteId other than corvana', 'site_status.json', (c) => c.siteStatus(), (a) => (a.data.siteId = 'other')],
  ['apiOrigin of another site', 'site_status.json', (c) => c.siteStatus(), (a) => (a.data.apiOrigin = 'https://example.test')],
  ['usageEndpoint changed', 'site_status.json', (c) => c.siteStatus(), (a) => (a.data.usageEndpoint += 'x')],
  ['configured false', 'site_status.json', (c) => c.siteStatus(), (a) => (a.data.configured = false)],
  ['unknown agent id', 'agent_launch.json', (c) => c.launchAgent('codex'), (a) => (a.data.agentId = 'Codex')],
  ['locale outside the set', 'settings_update.json', (c) => c.updateSettings(0, {}), (a) => (a.data.locale = 'fr')],
  ['snapshot environment missing', 'agents_scan.json', (c) => c.scan(), (a) => delete a.data[0].environment],
  ['document data a string', 'config_read_document.json', (c) => c.document('s', 'h'), (a) => (a.data.data = 'x')],
  ['draft advanced with an object value', 'profile_read_draft.json', (c) => c.profileDraft('codex', 'r'), (a) => (a.data.advanced.proxy = {})],
  ['download link not a URL', 'workbuddy_download_url.json', (c) => c.workbuddyDownloadUrl('win-x64'), (a) => (a.data = 'not a url')],
  ['null data for a record', 'agent_launch.json', (c) => c.launchAgent('codex'), (a) => (a.data = null)],
  ['data missing', 'no_result.json', (c) => c.revealSource('s'), (a) => delete a.data],
  ['ok as a string', 'agent_launch.json', (c) => c.launchAgent('codex'), (a) => (a.ok = 'true')],
  ['request id one character off', 'agent_launch.json', (c) => c.launchAgent('codex'), (a) => (a.requestId = a.requestId.slice(0, -1) + '1')],
  ['request id in upper case', 'agent_launch.json', (c) => c.launchAgent('codex'), (a) => (a.requestId = a.requestId.toUpperCase())],
  ['error without retryable', 'failure_profile_conflict.json', (c) => c.profiles(), (a) => delete a.error.retryable],
  ['ok false without error', 'failure_profile_conflict.json', (c) => c.profiles(), (a) => delete a.error],
];

describe('broken answers are CONTRACT_INVALID', () => {
  it.each(breakages)('%s', async (_what, file, method, change) => {
    const answer = golden(file);
    change(answer);
    const { client } = desktopClient(() => answer);
    await expect(method(client)).rejects.toEqual(contractInvalid);
  });

  it('an answer that is not JSON', async () => {
    const { client } = desktopClient(() => '{"ok":');
    await expect(client.profiles()).rejects.toEqual(contractInvalid);
  });
});

describe('accepted variants', () => {
  it('a version report without edition and desktopVersion passes', async () => {
    const answer = golden('agent_probe_version.json');
    delete answer.data.edition;
    delete answer.data.desktopVersion;
    const { client } = desktopClient(() => answer);
    await expect(client.probeVersion('workbuddy')).resolves.not.toHaveProperty('edition');
  });

  it('"000" tokens and a "-5" balance pass', async () => {
    const answer = golden('agent_profile.json');
    answer.data.tokenUsage.totalTokens = '000';
    answer.data.usage.totalAvailable = '-5';
    const { client } = desktopClient(() => answer);
    const profile = await client.profileUsage('claude_code', 'r');
    expect(profile.tokenUsage?.totalTokens).toBe('000');
    expect(profile.usage?.totalAvailable).toBe('-5');
  });

  it('unknown keys are dropped, except inside data and advanced', async () => {
    const doc = golden('config_read_document.json');
    doc.data.extra = 1;
    doc.data.data.__proto__added = { deep: true };
    const a = desktopClient(() => doc);
    const read = await a.client.document('s', 'h');
    expect(read).not.toHaveProperty('extra');
    expect(read.data).toEqual({ ...golden('config_read_document.json').data.data, __proto__added: { deep: true } });

    const draft = golden('profile_read_draft.json');
    draft.data.advanced.new_option = 'x';
    draft.data.more = true;
    const b = desktopClient(() => draft);
    const d = await b.client.profileDraft('codex', 'r');
    expect(d).not.toHaveProperty('more');
    expect(d.advanced.new_option).toBe('x');

    const profile = golden('agent_profile.json');
    profile.data.original.secret = 's';
    const c = desktopClient(() => profile);
    expect((await c.client.profileUsage('codex', 'r')).original).not.toHaveProperty('secret');
  });

  it('a document whose data holds a "__proto__" key keeps it as data', async () => {
    const text = JSON.stringify(golden('config_read_document.json')).replace('"model":"x"}', '"model":"x","__proto__":{"polluted":true}}');
    const { client } = desktopClient(() => text);
    const read = await client.document('s', 'h');
    expect(Object.getPrototypeOf(read.data)).toBe(Object.prototype);
    expect(({} as any).polluted).toBeUndefined();
    expect(Object.hasOwn(read.data, '__proto__')).toBe(true);
  });

  it('a download link is trimmed and loses tabs and line breaks', async () => {
    const answer = golden('workbuddy_download_url.json');
    const link = answer.data;
    answer.data = `  ${link.slice(0, 10)}\t${link.slice(10, 20)}\n${link.slice(20)} \n`;
    const { client } = desktopClient(() => answer);
    await expect(client.workbuddyDownloadUrl('mac-arm64')).resolves.toBe(link);
  });
});

describe('requests', () => {
  it('builds a fresh v4 request id per call', async () => {
    const bridge = scriptedBridge((call) => ({ ok: true, requestId: call.args.request.requestId, data: [] }));
    const client = new CoreClient({ mode: 'desktop', bridge });
    await client.profiles();
    await client.profiles();
    const [a, b] = bridge.calls.map((c) => c.args.request.requestId);
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(a).not.toBe(b);
  });

  it('sends the payloads of the command table', async () => {
    const { client, bridge } = desktopClient(() => ({ ok: false, requestId: goldenRequestId, error: { code: 'X', message: 'm', retryable: true } }));
    const calls: Method[] = [
      (c) => c.saveKey('k', 7, true),
      (c) => c.refreshUsage(7),
      (c) => c.removeKey(7),
      (c) => c.updateSettings(3, { scanOnStartup: false }),
      (c) => c.profileTest('codex', 'r', 'k', 'm'),
      (c) => c.profileNote('codex', 'r', 'original', 'n'),
      (c) => c.saveProfile('codex', 'r', '', 'm', true, {}),
      (c) => c.saveProfile('codex', 'r', 'k', 'm', false, { effort: 'high' }),
      (c) => c.openOfficial('corvana'),
      (c) => c.openWebLink('https://example.com/a?b#c'),
      (c) => c.workbuddyDownloadUrl('win-x64'),
    ];
    for (const m of calls) await expect(m(client)).rejects.toEqual({ code: 'X', message: 'm', retryable: true });
    expect(bridge.calls.map((c) => [c.command, c.args.request.payload])).toEqual([
      ['site_save_key', { key: 'k', expectedGeneration: 7, saveUnverified: true }],
      ['site_refresh_balance', { expectedGeneration: 7 }],
      ['site_remove_key', { expectedGeneration: 7 }],
      ['settings_update', { expectedRevision: 3, patch: { scanOnStartup: false } }],
      ['profile_test', { agentId: 'codex', revision: 'r', key: 'k', model: 'm' }],
      ['profile_note', { agentId: 'codex', revision: 'r', kind: 'original', note: 'n' }],
      ['profile_save', { agentId: 'codex', revision: 'r', key: '', model: 'm', activate: true }],
      ['profile_save', { agentId: 'codex', revision: 'r', key: 'k', model: 'm', activate: false, advanced: { effort: 'high' } }],
      ['official_link_open', { destination: 'corvana' }],
      ['web_link_open', { url: 'https://example.com/a?b#c' }],
      ['workbuddy_download_url', { platform: 'win-x64' }],
    ]);
    expect(Object.keys(bridge.calls[4].args)).toEqual(['request']);
  });

  it('a test without a key sends no key', async () => {
    const { client, bridge } = desktopClient(() => golden('provider_test.json'));
    await client.profileTest('codex', 'r', undefined, 'm');
    expect(bridge.calls[0].args.request.payload).toEqual({ agentId: 'codex', revision: 'r', model: 'm' });
    expect('key' in bridge.calls[0].args.request.payload).toBe(false);
  });

  it('a bridge rejection is BRIDGE_UNAVAILABLE, its own text dropped', async () => {
    const { client } = desktopClient(() => Promise.reject(new Error('invalid args `request` for command `profiles_get`')));
    await expect(client.profiles()).rejects.toEqual({
      code: 'BRIDGE_UNAVAILABLE',
      message: '无法连接本地核心，请重新启动桌面应用。',
      retryable: false,
    });
    const noBridge = new CoreClient({ mode: 'desktop', bridge: undefined });
    await expect(noBridge.scan()).rejects.toMatchObject({ code: 'BRIDGE_UNAVAILABLE' });
  });

  it.each([
    ['ftp://example.com/file', 'Unsupported web link'],
    ['https://user@example.com/', 'Unsupported web link'],
    ['https://:pw@example.com/', 'Unsupported web link'],
    ['javascript:alert(1)', 'Unsupported web link'],
  ])('openWebLink refuses %s locally', async (url, message) => {
    for (const mode of ['desktop', 'browser'] as const) {
      const bridge = scriptedBridge(() => golden('no_result.json'));
      const openTab = vi.fn();
      const client = new CoreClient({ mode, bridge, openTab, newRequestId: () => goldenRequestId });
      const e = await client.openWebLink(url).catch((x) => x);
      expect(e).toBeInstanceOf(Error);
      expect(e.message).toBe(message);
      expect(e.code).toBeUndefined();
      expect(bridge.calls).toEqual([]);
      expect(openTab).not.toHaveBeenCalled();
    }
  });

  it("openWebLink with no URL at all fails with the parser's message", async () => {
    const client = new CoreClient({ mode: 'browser' });
    const e = await client.openWebLink('not a url').catch((x) => x);
    expect(e).toBeInstanceOf(Error);
    expect(e.message).not.toBe('');
    expect(e.message).not.toBe('Unsupported web link');
    expect(e.code).toBeUndefined();
  });
});
