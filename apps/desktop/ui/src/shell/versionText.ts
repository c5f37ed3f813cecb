// An agent's version as a line of text, and the per-agent probe results.
import type { AgentSnapshot, VersionReport } from '../core/schemas';
import { translate } from '../i18n/translate';

export type VersionResult = { pending: true } | { report: VersionReport } | { message: string } | undefined;

// What is known of the version; the text and the header's icon both follow it.
export type VersionState = 'pending' | 'known' | 'unknown' | 'failed' | 'not_installed' | 'not_checked';

export function versionState(r: VersionResult, s: AgentSnapshot | undefined): VersionState {
  if (r && 'pending' in r) return 'pending';
  const report = r && 'report' in r ? r.report : undefined;
  if (report?.status === 'success') return 'known';
  if (report?.status === 'installed_unknown') return 'unknown';
  if (report?.status === 'failed' || (r && 'message' in r)) return 'failed';
  if (report?.status === 'not_installed' || (s && s.configStatus !== 'not_scanned' && s.executable.status === 'not_found')) {
    return 'not_installed';
  }
  return 'not_checked';
}

export function versionText(r: VersionResult, s: AgentSnapshot | undefined): string {
  switch (versionState(r, s)) {
    case 'pending':
      return translate('正在获取版本…');
    case 'known': {
      const report = (r as { report: VersionReport }).report;
      return translate('版本 {p0}', { p0: report.version ?? '—' });
    }
    case 'unknown':
      return translate('已安装，版本未知');
    case 'failed':
      return translate('版本获取失败');
    case 'not_installed':
      return translate('未安装（常用位置未发现）');
    default:
      return translate('版本尚未检测');
  }
}

// The version line of a Home card: none for an agent known not installed,
// whose badge already says so.
export function cardVersionLine(r: VersionResult, s: AgentSnapshot | undefined): string | null {
  return versionState(r, s) === 'not_installed' ? null : versionText(r, s);
}

// Why an agent's update check cannot run: nothing is installed to update.
export function updateUnavailable(r: VersionResult, s: AgentSnapshot | undefined): string | null {
  return versionState(r, s) === 'not_installed' ? translate('安装后即可检查更新。') : null;
}

// The header badge's icon: a check only for a version that was read, a
// warning for a failed check, a plain dot otherwise.
export type BadgeTone = 'on' | 'warn' | 'off';

export function versionTone(installed: boolean, state: VersionState): BadgeTone {
  if (state === 'failed') return 'warn';
  return installed && state === 'known' ? 'on' : 'off';
}
