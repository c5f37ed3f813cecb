import { beforeAll, describe, expect, it } from 'vitest';
import { cardModel, type CardContext } from '../src/cards/cardModel';
import { versionText, type VersionResult } from '../src/cards/versionText';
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
  ['active site, settled', { active: 'site' }, 'site', {},
    { badge: '使用中', switchLabel: '使用中', switchPrimary: false, switchIcon: 'check', switchDisabled: true, launch: { label: '启动', spinning: false, disabled: false } }],
  ['active site with pending changes', { active: 'site', pendingChanges: true }, 'site', {},
    { badge: '使用中', switchLabel: '启用配置', switchPrimary: true, switchIcon: 'arrows', switchDisabled: false, launch: { label: '启动', spinning: false, disabled: true } }],
  ['inactive site with a key', { active: 'original' }, 'site', {},
    { badge: '待启用', switchLabel: '启用配置', switchPrimary: true, switchDisabled: false, launch: null, viewDisabled: false }],
  ['inactive site without a key', { active: 'none', hasKey: false }, 'site', {},
    { badge: '未配置', switchLabel: '配置并启用', switchDisabled: false, viewDisabled: true }],
  ['site that cannot apply', { active: 'original', canApply: false }, 'site', {}, { switchDisabled: true }],
  ['WorkBuddy site active', { agentId: 'workbuddy', active: 'site' }, 'site', {}, { badge: '已配置', switchLabel: '已配置' }],
  ['WorkBuddy site with a key', { agentId: 'workbuddy', active: 'none' }, 'site', {}, { switchLabel: '写入配置' }],
  ['WorkBuddy site without a key', { agentId: 'workbuddy', active: 'none', hasKey: false }, 'site', {}, { switchLabel: '配置并写入' }],
  ['WorkBuddy original', { agentId: 'workbuddy', active: 'site' }, 'original', {}, { badge: '已保留', switchLabel: '还原模型配置' }],
  ['inactive original', { active: 'site' }, 'original', {},
    { name: 'Anthropic', badge: '已保留', switchLabel: '恢复使用', switchPrimary: true, switchDisabled: false, caption: '接入前配置 · 已备份', glyph: 'original' }],
  ['active original ignores pending changes', { active: 'original', pendingChanges: true }, 'original', {},
    { badge: '使用中', switchLabel: '使用中', switchIcon: 'check', switchPrimary: false, switchDisabled: false, launch: { label: '启动', spinning: false, disabled: false } }],
  ['original that cannot restore', { active: 'site', canRestore: false }, 'original', {}, { switchDisabled: true }],
  ['ChatGPT sign-in shows the Codex mark', { original: { ...base.original!, loginMode: 'ChatGPT 登录', backedUp: false } }, 'original', {},
    { glyph: 'codex', caption: '原有配置' }],
  ['busy on this agent', { active: 'original' }, 'site', { busyAgent: 'claude_code' },
    { switchIcon: 'spin', switchDisabled: true, viewDisabled: true, editDisabled: true }],
  ['busy on another agent', { active: 'original' }, 'site', { busyAgent: 'codex' }, { switchIcon: 'arrows', switchDisabled: true }],
  ['launching this agent', { active: 'site' }, 'site', { launchingAgent: 'claude_code' },
    { launch: { label: '启动中…', spinning: true, disabled: true }, editDisabled: true }],
  ['rescanning', { active: 'site' }, 'original', { rescanning: true }, { switchDisabled: true, viewDisabled: true }],
  ['browser preview cannot launch', { active: 'site' }, 'site', { desktop: false }, { launch: { label: '启动', spinning: false, disabled: true } }],
];

describe('profile card', () => {
  it.each(rows)('%s', (_name, change, kind, context, expected) => {
    const model = cardModel(profile(change), kind, { ...idle, ...context });
    expect(model).toMatchObject(expected);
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
