// The update card: the application's update (from the shell's watcher) or
// one agent's update check.
import { Download, RefreshCw } from 'lucide-react';
import { createContext, useContext, useState } from 'react';
import { coreClient, type CoreClient } from '../core/client';
import type { AgentId, AgentUpdate, AppUpdate } from '../core/schemas';
import { errorText } from '../core/errors';
import { translate, translateMessage } from '../i18n/translate';
import { useLocale } from '../i18n/useLocale';
import type { AppUpdateWatcher } from './AppUpdateWatcher';
import { ReleaseNotes } from './ReleaseNotes';
import { downloadPercent } from './watcherCore';

export interface UpdatePanelProps {
  agentId?: AgentId;
  watcher?: AppUpdateWatcher;
  client?: CoreClient;
}

// Why an agent's update check cannot run here (it is not installed), set by
// the page around the panel; none lets it run.
export const AgentUpdateUnavailable = createContext<string | null>(null);

function statusText(status: string, agentId: AgentId | undefined): string {
  const dsh = agentId === 'deepseek_harness';
  switch (status) {
    case 'not_configured':
      return '应用自动更新尚未启用，发布地址确定后开放。';
    case 'current':
      return dsh ? '已是当前渠道最新版本。' : '已是最新正式版。';
    case 'available':
      return '有新版本可用。';
    case 'local_newer':
      return dsh ? '本机版本高于当前渠道版本。' : '本机版本高于最新正式版，无需降级。';
    case 'not_installed':
      return '检测到可安装的最新版本。';
    default:
      return status;
  }
}

export function UpdatePanel({ agentId, watcher, client = coreClient }: UpdatePanelProps) {
  useLocale();
  const [agentReport, setAgentReport] = useState<AgentUpdate | null>(null);
  const [agentBusy, setAgentBusy] = useState<'' | 'check'>('');
  const [ownError, setOwnError] = useState('');
  const isApp = agentId === undefined;
  const blockedBy = useContext(AgentUpdateUnavailable);
  const unavailable = isApp ? null : blockedBy;
  const report: AppUpdate | AgentUpdate | null = isApp ? (watcher?.report ?? null) : agentReport;
  const busy = isApp ? (watcher?.busy ?? '') : agentBusy;
  const desktop = client.mode === 'desktop';
  const title = translate(isApp ? '应用更新' : 'Agent 升级');

  const check = async () => {
    setOwnError('');
    if (isApp) {
      watcher?.check();
      return;
    }
    setAgentBusy('check');
    setAgentReport(null);
    try {
      setAgentReport(await client.checkAgentUpdate(agentId));
    } catch (e) {
      setOwnError(errorText(e, '更新检查失败，请重试。'));
    } finally {
      setAgentBusy('');
    }
  };

  const openUpgrade = () => {
    if (!agentId) return;
    client.openOfficial(agentId).catch((e: unknown) => setOwnError(errorText(e)));
  };

  const progress = watcher?.progress ?? null;
  const percent = progress?.stage === 'installing' ? null : downloadPercent(progress);
  const error = (isApp ? watcher?.error : '') || ownError;
  const notes = isApp && report && 'notes' in report ? report.notes : null;

  return (
    <section className="card update-panel" aria-label={title}>
      <div className="update-head">
        <strong>{title}</strong>
        <button
          type="button"
          className="button compact"
          disabled={busy !== '' || !desktop || unavailable !== null}
          title={unavailable ?? undefined}
          aria-describedby={unavailable !== null ? 'update-unavailable' : undefined}
          onClick={() => void check()}
        >
          <RefreshCw size={14} aria-hidden="true" className={busy === 'check' ? 'spinning' : undefined} />{' '}
          {translate(busy === 'check' ? '检查中…' : '检查更新')}
        </button>
      </div>
      {unavailable !== null && (
        <p className="help update-unavailable" id="update-unavailable">
          {unavailable}
        </p>
      )}
      {report && unavailable === null && (
        <div className="update-status">
          <p>{translate(statusText(report.status, agentId))}</p>
          {!isApp && 'latestVersion' in report && (
            <p>
              {translate('当前版本：{p0} · 最新版本：{p1}', {
                p0: report.currentVersion ?? translate('未安装'),
                p1: report.latestVersion,
              })}
            </p>
          )}
          {isApp && 'version' in report && report.version && <p>{translate('新版本：{p0}', { p0: report.version })}</p>}
          {notes && <ReleaseNotes notes={notes} onError={setOwnError} client={client} />}
        </div>
      )}
      {!isApp && report && unavailable === null && (report.status === 'available' || report.status === 'not_installed') && (
        <button type="button" className="button" disabled={busy !== ''} onClick={openUpgrade}>
          <Download size={14} aria-hidden="true" /> {translate('前往官方升级')}
        </button>
      )}
      {isApp && report?.status === 'available' && (
        <>
          <p className="help">{translate('安装将校验更新包签名并重启 Corvana。请先保存正在编辑的内容。')}</p>
          <button type="button" className="button primary" disabled={busy !== ''} onClick={() => watcher?.install()}>
            <Download size={14} aria-hidden="true" /> {translate(busy === 'install' ? '正在下载、校验并安装…' : '安装更新并重启')}
          </button>
        </>
      )}
      {isApp && busy === 'install' && <UpdateProgressBlock installing={progress?.stage === 'installing'} percent={percent} />}
      {error && (
        <div className="inline-error" role="alert">
          {translateMessage(error)}
        </div>
      )}
    </section>
  );
}

export function UpdateProgressBlock({ installing, percent }: { installing: boolean; percent: number | null }) {
  useLocale();
  return (
    <div className="update-progress" role="status">
      <span>
        {translate(installing ? '正在校验并安装更新…' : '正在下载更新…')}
        {!installing && percent !== null ? ` ${percent}%` : ''}
      </span>
      {/* Without a value the bar is indeterminate. */}
      <progress aria-label={translate('更新进度')} max={100} {...(!installing && percent !== null ? { value: percent } : {})} />
    </div>
  );
}
