// Labels the Home cards and the agent page share.
import type { AgentProfile } from '../core/schemas';
import { formatInteger } from '../format/numbers';
import { translate } from '../i18n/translate';

export const productName = 'Corvana';

export function currentConfigLabel(p: AgentProfile | undefined): string {
  if (!p) return translate('尚未读取');
  if (p.error) return translate('读取失败');
  switch (p.active) {
    case 'site':
      return productName;
    case 'external':
      return translate('配置已被外部更改');
    case 'original':
      return p.original ? translate(p.original.name) : translate('原有配置');
    default:
      return translate('尚未配置');
  }
}

export function keyBalanceLabel(p: AgentProfile | undefined): string {
  if (p?.usage) return p.usage.unlimitedQuota ? translate('不限额') : formatInteger(p.usage.totalAvailable);
  return p?.hasKey ? translate('待查询') : '—';
}

// The raw message of a failure, or the generic one.
export function errorText(e: unknown, fallback = '操作未完成，请重试。'): string {
  const m = typeof e === 'object' && e !== null ? (e as { message?: unknown }).message : undefined;
  return typeof m === 'string' && m !== '' ? m : fallback;
}
