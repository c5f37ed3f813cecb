// One agent's page: installation and version, its two profile cards, the
// key's quota and recent token usage.
import type { ReactNode } from 'react';
import { FileText, Info, KeyRound, Monitor, RefreshCw } from 'lucide-react';
import { agentNames } from '../vocabulary';
import type { AgentId } from '../core/schemas';
import { translate, translateMessage } from '../i18n/translate';
import { ProfileCard } from '../cards/ProfileCard';
import { TokenUsagePanel } from '../cards/TokenUsagePanel';
import { VersionBadge } from '../cards/VersionBadge';
import { updateUnavailable, versionState, versionText, versionTone } from '../shell/versionText';
import { useShell } from '../shell/context';
import { checkedAt, currentConfigLabel, keyBalanceLabel } from '../shell/labels';
import { AgentGlyph, InstallGuideButton } from '../shell/views';
import { AgentUpdateUnavailable } from '../updates/UpdatePanel';

function Note({ children }: { children: ReactNode }) {
  return (
    <p className="page-note">
      <Info className="icon" aria-hidden="true" />
      {children}
    </p>
  );
}

const sharedDesktopHelp = 'Chat、Cowork 与 Code 使用同一套桌面配置。写入或恢复后，请完全退出并重新打开 Claude Desktop；Claude Code CLI 配置独立保存。';
const workbuddyHelp = '写入后请在 WorkBuddy 会话中选择 Corvana 模型；若列表未刷新，请重启 WorkBuddy。版本更新请在 WorkBuddy 内检查。';

export function AgentPage({ agent, updatePanel }: { agent: AgentId; updatePanel?: ReactNode }) {
  const shell = useShell();
  const p = shell.profileOf(agent);
  const s = shell.snapshotOf(agent);
  const name = agentNames[agent];
  const installed = s?.executable.status === 'found';
  const result = shell.versions[agent];
  const report = result && 'report' in result ? result.report : undefined;
  const busyHere = shell.busyAgent === agent;
  const noUpdateCheck = updateUnavailable(result, s);
  return (
    <>
      <div className="pagehead">
        <AgentGlyph id={agent} large />
        <div>
          <h1>{name}</h1>
          <p>{translate(agent === 'workbuddy' ? '配置本站模型，保留原有模型与登录。' : '一张卡片，一套配置。选择后即可切换。')}</p>
        </div>
        <div className="agent-header-actions">
          <VersionBadge tone={versionTone(installed, versionState(result, s))} text={versionText(result, s)} />
          <div>
            <InstallGuideButton agent={agent} />
            <button
              type="button"
              className="button ghost"
              disabled={!shell.desktop || (result !== undefined && 'pending' in result)}
              onClick={() => shell.probe(agent)}
            >
              <RefreshCw className="icon" aria-hidden="true" />
              {translate('检测版本')}
            </button>
          </div>
        </div>
      </div>
      {!installed && (
        <div className="card install-panel">
          <Monitor className="icon" aria-hidden="true" />
          <div>
            <h2>{s?.configStatus === 'not_scanned' || !s ? translate('在桌面应用中检测安装') : translate('先安装 {p0}', { p0: name })}</h2>
            <p>{translate('查看国内安装源或官方桌面下载，安装完成后点击重新检测。')}</p>
          </div>
          <InstallGuideButton agent={agent} label="安装 / 下载" primary />
        </div>
      )}
      {/* Why the site card cannot be activated, for every agent (an error already says it). */}
      {p?.applyUnavailable && !p.error && <Note>{translateMessage(p.applyUnavailable)}</Note>}
      {result && 'message' in result && (
        <div className="inline-error" role="alert">
          {translateMessage(result.message)}
        </div>
      )}
      {agent === 'deepseek_harness' && (
        <>
          {report?.desktopVersion && (
            <Note>
              {translate('桌面版 {p0}', { p0: report.desktopVersion })}
              {report.edition === 'cli' && ` · CLI ${report.version ?? '—'}`}
            </Note>
          )}
          <Note>{translate('一套配置用于 Harness 桌面版与 CLI/Web。启用后请重新打开 Harness，并新建会话；已有会话保留原模型。')}</Note>
        </>
      )}
      {agent === 'workbuddy' ? (
        <Note>{translate(workbuddyHelp)}</Note>
      ) : agent === 'claude_desktop' ? (
        <Note>{translate('请在 Claude Desktop 内检查版本更新。')}</Note>
      ) : (
        <AgentUpdateUnavailable.Provider value={noUpdateCheck}>{updatePanel}</AgentUpdateUnavailable.Provider>
      )}
      <div className="sectionhead">
        <div>
          <h2>{translate('我的配置')}</h2>
          <p>
            {translate('当前配置：')}
            <span className="current-config">{currentConfigLabel(p)}</span>
          </p>
        </div>
        <span className="sectionhint">{translate('Key 与模型分别保存')}</span>
      </div>
      {p?.error ? (
        <>
          <div className="inline-error" role="alert">
            {translateMessage(p.error.message)}
          </div>
          {/* A file that does not read keeps its files viewable (hidden until asked). */}
          {p.revision !== '' && p.files.length > 0 && (
            <div className="card install-panel unreadable-files">
              <FileText className="icon" aria-hidden="true" />
              <div>
                <h2>{translate('查看配置文件')}</h2>
                <p>{translate('无法读取的文件内容默认隐藏，可在查看窗口中选择显示凭据值。')}</p>
              </div>
              <button type="button" className="button" disabled={shell.busyAgent !== null} onClick={() => shell.openProfileDialog(p, 'original', 'files')}>
                {translate('查看')}
              </button>
            </div>
          )}
        </>
      ) : p ? (
        <>
          {p.requiresMigration && (
            <div className="card install-panel" role="region" aria-label={translate('旧版备份迁移')}>
              <Info className="icon" aria-hidden="true" />
              <div>
                <h2>{translate('将旧备份迁移到本地文件')}</h2>
                <p>{translate('当前配置可以直接查看。迁移原配置、备注和草稿时需授权读取一次旧钥匙串，之后不再需要。')}</p>
              </div>
              <button type="button" className="button primary" disabled={shell.busyAgent !== null} onClick={() => shell.migrateLegacyBackup(p)}>
                {translate(busyHere ? '正在迁移…' : '迁移旧备份')}
              </button>
            </div>
          )}
          {agent === 'claude_desktop' && <p className="help">{translate(sharedDesktopHelp)}</p>}
          <div className="profiles">
            <ProfileCard profile={p} kind="site" />
            {p.original ? (
              <ProfileCard profile={p} kind="original" />
            ) : (
              <div className="card profile">
                <div className="profile-body empty-original">
                  <AgentGlyph id="original" />
                  <h3>{translate(p.requiresMigration ? '原有配置保存在旧备份中' : '尚未发现原有配置')}</h3>
                  <p>
                    {translate(
                      p.requiresMigration ? '迁移完成后，可以继续查看和恢复原来的配置。' : '检测到的本地配置会显示在这里。首次接入时会保留原来的状态。',
                    )}
                  </p>
                </div>
              </div>
            )}
          </div>
          <div className="card usage-strip">
            <KeyRound className="icon" aria-hidden="true" />
            <div>
              <strong>{translate('此 Agent 的本站 Key 额度')}</strong>
              <div className="num">
                {keyBalanceLabel(p)}
                {p.usage && !p.usage.unlimitedQuota && translate(' 原始额度')}
              </div>
              {p.usage && (
                <small>
                  {checkedAt(p.usage.fetchedAt)}
                  {p.usageError && translate(' · 上次结果')}
                </small>
              )}
              {p.usageError && <div className="inline-error">{translateMessage(p.usageError.message)}</div>}
              {!p.hasKey && <small className="usage-hint">{translate('保存本站 Key 后即可查询额度。')}</small>}
            </div>
            <button
              type="button"
              className="button ghost"
              disabled={!p.hasKey || shell.busyAgent !== null || !shell.desktop}
              onClick={() => shell.queryUsage(p)}
            >
              <RefreshCw className={busyHere ? 'icon spinning' : 'icon'} aria-hidden="true" />
              {translate(busyHere ? '处理中…' : '查询用量')}
            </button>
          </div>
          <div className="card detail-tokens">
            <TokenUsagePanel profile={p} />
          </div>
          <Note>{translate('支持查看与恢复原有站点配置；本站之外不开放新增。')}</Note>
        </>
      ) : (
        <div className="card empty-original">
          <Monitor className="icon" aria-hidden="true" />
          <h2>{translate('等待本地配置')}</h2>
          <p>{translate('请打开桌面应用读取并管理本机文件。')}</p>
        </div>
      )}
    </>
  );
}
