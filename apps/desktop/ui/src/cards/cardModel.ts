// What a profile card shows and allows, from the profile and the shell's busy
// state alone: the card keeps nothing of its own.
import type { AgentId, AgentProfile, AppError } from '../core/schemas';
import type { ProfileKind } from '../core/client';
import { translate, translateMessage } from '../i18n/translate';
import { productName } from '../vocabulary';

export interface CardContext {
  busyAgent: AgentId | null;
  launchingAgent: AgentId | null;
  rescanning: boolean;
  desktop: boolean;
}

export interface CardModel {
  active: boolean;
  name: string;
  glyph: 'site' | 'codex' | 'original';
  caption: string;
  badgeOn: boolean;
  badge: string;
  switchLabel: string;
  switchPrimary: boolean;
  switchIcon: 'spin' | 'check' | 'arrows';
  switchDisabled: boolean;
  // Shown only on the active card; `reason` says why it cannot work here.
  launch: { label: string; spinning: boolean; disabled: boolean; reason: string | null } | null;
  viewDisabled: boolean;
  editDisabled: boolean;
}

export function cardModel(p: AgentProfile, kind: ProfileKind, c: CardContext, launchUnavailable: AppError | null = null): CardModel {
  const site = kind === 'site';
  const o = p.original;
  const wb = p.agentId === 'workbuddy';
  const active = p.active === kind;
  const pending = site && p.pendingChanges;
  const settled = active && !pending;
  const anyBusy = c.busyAgent !== null || c.launchingAgent !== null || c.rescanning;

  let badge: string;
  if (active) badge = wb ? '已配置' : '使用中';
  else if (site) badge = p.hasKey ? '待启用' : '未配置';
  else badge = '已保留';

  let switchLabel: string;
  if (active && (!site || !p.pendingChanges)) switchLabel = wb ? '已配置' : '使用中';
  else if (site && p.hasKey) switchLabel = wb ? '写入配置' : '启用配置';
  else if (site) switchLabel = wb ? '配置并写入' : '配置并启用';
  else switchLabel = wb ? '还原模型配置' : '恢复使用';

  const switchDisabled = anyBusy || (site ? !p.canApply || settled : !p.canRestore);
  const launching = c.launchingAgent === p.agentId;

  return {
    active,
    name: site ? productName : o ? translate(o.name) : translate('原有配置'),
    glyph: site ? 'site' : o?.loginMode === 'ChatGPT 登录' ? 'codex' : 'original',
    caption: translate(site ? '本站配置' : o?.backedUp ? '接入前配置 · 已备份' : '原有配置'),
    badgeOn: active,
    badge: translate(badge),
    switchLabel: translate(switchLabel),
    switchPrimary: !settled,
    switchIcon: c.busyAgent === p.agentId ? 'spin' : settled ? 'check' : 'arrows',
    switchDisabled,
    launch: active
      ? {
          label: translate(launching ? '启动中…' : '启动'),
          spinning: launching,
          disabled: !c.desktop || launchUnavailable !== null || c.launchingAgent !== null || c.busyAgent !== null || c.rescanning || pending,
          reason: launchUnavailable ? translateMessage(launchUnavailable.message) : null,
        }
      : null,
    viewDisabled: anyBusy || (site && !p.hasKey),
    editDisabled: anyBusy,
  };
}

// The entries of ours the user had changed that the last switch back kept,
// in words: the file's name, and where in it (none: the whole file).
export function keptEntriesText(p: AgentProfile): string | null {
  const kept = p.keptEntries ?? [];
  if (kept.length === 0) return null;
  const names = kept.map((k) => {
    const file = k.file.split('/').pop() ?? k.file;
    return k.entry.length > 0 ? `${file} · ${k.entry.join('.')}` : file;
  });
  return translate('已保留你自己改过的条目：{p0}', { p0: names.join(', ') });
}

// A re-read profile list keeps the kept entries a switch back reported for
// as long as that agent's profile is the one the switch answered.
export function carryKeptEntries(prev: AgentProfile[], next: AgentProfile[]): AgentProfile[] {
  return next.map((p) => {
    if (p.keptEntries?.length) return p;
    const before = prev.find((x) => x.agentId === p.agentId);
    return before?.keptEntries?.length && before.revision === p.revision ? { ...p, keptEntries: before.keptEntries } : p;
  });
}
