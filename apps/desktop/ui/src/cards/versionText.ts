// An agent's version as a line of text, and the per-agent probe results.
import type { AgentSnapshot, VersionReport } from '../core/schemas';
import { translate } from '../i18n/translate';

export type VersionResult = { pending: true } | { report: VersionReport } | { message: string } | undefined;

export function versionText(r: VersionResult, s: AgentSnapshot | undefined): string {
  if (r && 'pending' in r) return translate('正在获取版本…');
  const report = r && 'report' in r ? r.report : undefined;
  if (report?.status === 'success') return translate('版本 {p0}', { p0: report.version ?? '—' });
  if (report?.status === 'installed_unknown') return translate('已安装，版本未知');
  if (report?.status === 'failed' || (r && 'message' in r)) return translate('版本获取失败');
  if (report?.status === 'not_installed' || (s && s.configStatus !== 'not_scanned' && s.executable.status === 'not_found')) {
    return translate('未安装（常用位置未发现）');
  }
  return translate('版本尚未检测');
}
