// Labels the Home cards and the agent page share.
import type { AgentProfile } from '../core/schemas';
import { formatDateTime } from '../format/dates';
import { formatInteger } from '../format/numbers';
import { currentLocale, translate } from '../i18n/translate';
import { productName } from '../vocabulary';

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

// "Checked" and the time of a query. The Chinese word runs straight into the
// date; the English one needs a blank before it.
export function checkedAt(stamp: string): string {
  return `${translate('查询于')}${currentLocale() === 'en' ? ' ' : ''}${formatDateTime(stamp)}`;
}
