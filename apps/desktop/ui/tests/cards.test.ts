import { beforeAll, describe, expect, it } from 'vitest';
import { cardModel, carryKeptEntries, keptEntriesText, type CardContext } from '../src/cards/cardModel';
import { cardVersionLine, updateUnavailable, versionState, versionText, versionTone, type VersionResult } from '../src/shell/versionText';
import type { AgentProfile, AgentSnapshot, VersionReport } from '../src/core/schemas';
import { setLocale } from '../src/i18n/translate';
import { golden } from './helpers';

beforeAll(() => setLocale('zh-CN'));

const base: AgentProfile = golden('profiles_get.json').data[0];
function profile(change: Partial<AgentProfile>): AgentProfile {
  return { ...base, ...change };
}
const idle: CardContext = { busyAgent: null, launchingAgent: null, rescanning: false, desktop: true };

type Row = [string, Partial<AgentProfile>, 'site' | 'original', Partial<CardContext>, Record<string, unknown>];
// Each row: what differs from the base profile and context, and what the card shows.
const rows: Row[] = [
  [
    'active site, settled',
    { active: 'site' },
    'site',
    {},
    {
      badge: '使用中',
      switchLabel: '使用中',
      switchPrimary: false,
      switchIcon: 'check',
      switchDisabled: true,
      launch: { label: '启动', spinning: false, disabled: false },
    },
  ],
  [
    'active site with pending changes',
    { active: 'site', pendingChanges: true },
    'site',
    {},
    {
      badge: '使用中',
      switchLabel: '启用配置',
      switchPrimary: true,
      switchIcon: 'arrows',
      switchDisabled: false,
      launch: { label: '启动', spinning: false, disabled: true },
    },
  ],
  [
    'inactive site with a key',
    { active: 'original' },
    'site',
    {},
    { badge: '待启用', switchLabel: '启用配置', switchPrimary: true, switchDisabled: false, launch: null, viewDisabled: false },
  ],
  [
    'inactive site without a key',
    { active: 'none', hasKey: false },
    'site',
    {},
    { badge: '未配置', switchLabel: '配置并启用', switchDisabled: false, viewDisabled: true },
  ],
  ['site that cannot apply', { active: 'original', canApply: false }, 'site', {}, { switchDisabled: true }],
  ['WorkBuddy site active', { agentId: 'workbuddy', active: 'site' }, 'site', {}, { badge: '已配置', switchLabel: '已配置' }],
  ['WorkBuddy site with a key', { agentId: 'workbuddy', active: 'none' }, 'site', {}, { switchLabel: '写入配置' }],
  ['WorkBuddy site without a key', { agentId: 'workbuddy', active: 'none', hasKey: false }, 'site', {}, { switchLabel: '配置并写入' }],
  ['WorkBuddy original', { agentId: 'workbuddy', active: 'site' }, 'original', {}, { badge: '已保留', switchLabel: '还原模型配置' }],
  [
    'inactive original',
    { active: 'site' },
    'original',
    {},
    {
      name: 'Anthropic',
      badge: '已保留',
      switchLabel: '恢复使用',
      switchPrimary: true,
      switchDisabled: false,
      caption: '接入前配置 · 已备份',
      glyph: 'original',
    },
  ],
  [
    'active original ignores pending changes',
    { active: 'original', pendingChanges: true },
    'original',
    {},
    {
      badge: '使用中',
      switchLabel: '使用中',
      switchIcon: 'check',
      switchPrimary: false,
      switchDisabled: false,
      launch: { label: '启动', spinning: false, disabled: false },
    },
  ],
  ['original that cannot restore', { active: 'site', canRestore: false }, 'original', {}, { switchDisabled: true }],
  [
    'ChatGPT sign-in shows the Codex mark',
    { original: { ...base.original!, loginMode: 'ChatGPT 登录', backedUp: false } },
    'original',
    {},
    { glyph: 'codex', caption: '原有配置' },
  ],
  [
    'busy on this agent',
    { active: 'original' },
    'site',
    { busyAgent: 'claude_code' },
    { switchIcon: 'spin', switchDisabled: true, viewDisabled: true, editDisabled: true },
  ],
  ['busy on another agent', { active: 'original' }, 'site', { busyAgent: 'codex' }, { switchIcon: 'arrows', switchDisabled: true }],
  [
    'launching this agent',
    { active: 'site' },
    'site',
    { launchingAgent: 'claude_code' },
    { launch: { label: '启动中…', spinning: true, disabled: true }, editDisabled: true },
  ],
  ['rescanning', { active: 'site' }, 'original', { rescanning: true }, { switchDisabled: true, viewDisabled: true }],
  ['browser preview cannot launch', { active: 'site' }, 'site', { desktop: false }, { launch: { label: '启动', spinning: false, disabled: true } }],
];

describe('profile card', () => {
  it.each(rows)('%s', (_name, change, kind, context, expected) => {
    const model = cardModel(profile(change), kind, { ...idle, ...context });
    expect(model).toMatchObject(expected);
  });
});

describe('a Launch that cannot work here', () => {
  it("is disabled and says why, in the page's language", () => {
    const why = { code: 'AGENT_LAUNCH_UNSUPPORTED', message: '未找到 gio 或 gtk-launch，无法打开桌面应用。', retryable: false };
    const zh = cardModel(profile({ active: 'site' }), 'site', idle, why);
    expect(zh.launch).toEqual({ label: '启动', spinning: false, disabled: true, reason: '未找到 gio 或 gtk-launch，无法打开桌面应用。' });
    setLocale('en');
    try {
      expect(cardModel(profile({ active: 'site' }), 'site', idle, why).launch?.reason).toBe(
        'Neither gio nor gtk-launch was found, so the desktop application cannot be opened.',
      );
    } finally {
      setLocale('zh-CN');
    }
    // Nothing in the way: no reason.
    expect(cardModel(profile({ active: 'site' }), 'site', idle, null).launch).toMatchObject({ disabled: false, reason: null });
  });
});

describe('versionText', () => {
  const snap = (configStatus: AgentSnapshot['configStatus'], status: 'found' | 'not_found') =>
    ({ configStatus, executable: { status, path: null, version: null } }) as AgentSnapshot;
  const report = (status: VersionReport['status'], version: string | null = '1.2.3') => ({ report: { status, version } as VersionReport });
  it.each<[string, VersionResult, AgentSnapshot | undefined, string]>([
    ['pending', { pending: true }, undefined, '正在获取版本…'],
    ['success', report('success'), undefined, '版本 1.2.3'],
    ['success without a version', report('success', null), undefined, '版本 —'],
    ['installed, unknown', report('installed_unknown'), undefined, '已安装，版本未知'],
    ['failed report', report('failed'), undefined, '版本获取失败'],
    ['failure message', { message: 'x' }, undefined, '版本获取失败'],
    ['not installed report', report('not_installed'), undefined, '未安装（常用位置未发现）'],
    ['scanned without executable', undefined, snap('not_found', 'not_found'), '未安装（常用位置未发现）'],
    ['not scanned', undefined, snap('not_scanned', 'not_found'), '版本尚未检测'],
    ['nothing yet', undefined, undefined, '版本尚未检测'],
  ])('%s', (_n, r, s, text) => {
    expect(versionText(r, s)).toBe(text);
  });
});

// An agent known not installed: the Home card's badge alone says so, and its
// update check is not offered, with the reason; every other state keeps both.
describe('an agent that is not installed', () => {
  const snap = (configStatus: AgentSnapshot['configStatus'], status: 'found' | 'not_found') =>
    ({ configStatus, executable: { status, path: null, version: null } }) as AgentSnapshot;
  const report = (status: VersionReport['status']) => ({ report: { status, version: '1.2.3' } as VersionReport });
  it.each<[string, VersionResult, AgentSnapshot | undefined, string | null, string | null]>([
    ['scanned without executable', undefined, snap('found', 'not_found'), null, '安装后即可检查更新。'],
    ['probe says not installed', report('not_installed'), snap('found', 'found'), null, '安装后即可检查更新。'],
    ['installed with a version', report('success'), snap('found', 'found'), '版本 1.2.3', null],
    ['version unknown', report('installed_unknown'), snap('found', 'found'), '已安装，版本未知', null],
    ['probe failed', report('failed'), snap('found', 'found'), '版本获取失败', null],
    ['not scanned yet', undefined, snap('not_scanned', 'not_found'), '版本尚未检测', null],
    ['probe pending', { pending: true }, snap('found', 'not_found'), '正在获取版本…', null],
  ])('%s', (_n, r, s, line, reason) => {
    expect(cardVersionLine(r, s)).toBe(line);
    expect(updateUnavailable(r, s)).toBe(reason);
  });
  it('gives the reason in English too', () => {
    setLocale('en');
    try {
      expect(updateUnavailable(undefined, snap('found', 'not_found'))).toBe('Install it first to check for updates.');
    } finally {
      setLocale('zh-CN');
    }
  });
});

describe("the agent header's version badge", () => {
  const found = { configStatus: 'scanned', executable: { status: 'found', path: '/usr/bin/x', version: null } } as unknown as AgentSnapshot;
  const report = (status: VersionReport['status']) => ({ report: { status, version: '1.2.3' } as VersionReport });
  // The icon follows what the text says: a check only beside a version read.
  it.each<[string, VersionResult, boolean, string, 'on' | 'warn' | 'off']>([
    ['version read', report('success'), true, '版本 1.2.3', 'on'],
    ['installed, version unknown', report('installed_unknown'), true, '已安装，版本未知', 'off'],
    ['failed report', report('failed'), true, '版本获取失败', 'warn'],
    ['probe failure', { message: '无法读取版本输出。' }, true, '版本获取失败', 'warn'],
    ['checking', { pending: true }, true, '正在获取版本…', 'off'],
    ['not checked yet', undefined, true, '版本尚未检测', 'off'],
    ['not installed', report('not_installed'), false, '未安装（常用位置未发现）', 'off'],
  ])('%s', (_n, r, installed, text, tone) => {
    expect(versionText(r, installed ? found : undefined)).toBe(text);
    expect(versionTone(installed, versionState(r, installed ? found : undefined))).toBe(tone);
  });

  it('draws a check, a warning sign or a dot', async () => {
    const { createElement } = await import('react');
    const { renderToStaticMarkup } = await import('react-dom/server');
    const { VersionBadge } = await import('../src/cards/VersionBadge');
    const html = (tone: 'on' | 'warn' | 'off') => renderToStaticMarkup(createElement(VersionBadge, { tone, text: 'x' }));
    expect(html('on')).toMatch(/^<span class="status on"><svg[^>]*lucide-check/);
    expect(html('warn')).toMatch(/^<span class="status warn"><svg[^>]*lucide-triangle/);
    expect(html('off')).toBe('<span class="status"><span class="dot"></span>x</span>');
  });
});

describe('checkedAt', () => {
  const stamp = '2026-12-16T06:30:00Z';
  it('puts a blank between "Checked" and the time in English, none in Chinese', async () => {
    const { checkedAt } = await import('../src/shell/labels');
    const at = new Date(stamp);
    setLocale('en');
    try {
      expect(checkedAt(stamp)).toBe(`Checked ${at.toLocaleString('en')}`);
    } finally {
      setLocale('zh-CN');
    }
    expect(checkedAt(stamp)).toBe(`查询于${at.toLocaleString('zh-CN')}`);
  });
});

describe('kept entries', () => {
  const kept = [
    { file: '/home/u/.claude/settings.json', entry: ['env', 'ANTHROPIC_AUTH_TOKEN'] },
    { file: '/home/u/.codex/auth.json', entry: [] },
  ];
  it.each<[string, string]>([
    ['zh-CN', '已保留你自己改过的条目：settings.json · env.ANTHROPIC_AUTH_TOKEN, auth.json'],
    ['en', 'Kept the entries you changed yourself: settings.json · env.ANTHROPIC_AUTH_TOKEN, auth.json'],
  ])('are named in words (%s)', (locale, text) => {
    setLocale(locale as 'en' | 'zh-CN');
    expect(keptEntriesText(profile({ keptEntries: kept }))).toBe(text);
    setLocale('zh-CN');
  });
  it('say nothing without entries', () => {
    expect(keptEntriesText(profile({ keptEntries: null }))).toBeNull();
    expect(keptEntriesText(profile({ keptEntries: [] }))).toBeNull();
  });
  it('stay while the profile is the one the switch answered', () => {
    const mine = (revision: string, keptEntries: typeof kept | null) => profile({ agentId: 'claude_code', revision, keptEntries });
    const other = profile({ agentId: 'codex', revision: 'c1', keptEntries: null });
    const answered = [mine('r1', kept), other];
    expect(carryKeptEntries(answered, [mine('r1', null), other])).toEqual([mine('r1', kept), other]);
    expect(carryKeptEntries(answered, [mine('r2', null), other])).toEqual([mine('r2', null), other]);
  });
});
