// Home: the overview of the six agents.
import { ArrowRight, ExternalLink, ShieldCheck } from 'lucide-react';
import { agentNames } from '../vocabulary';
import { agentIds, type AgentId } from '../core/schemas';
import { translate, translateMessage } from '../i18n/translate';
import { TokenUsagePanel } from '../cards/TokenUsagePanel';
import { cardVersionLine } from '../shell/versionText';
import { useShell } from '../shell/context';
import { currentConfigLabel, keyBalanceLabel } from '../shell/labels';
import { AgentGlyph, InstallGuideButton, StatusBadge } from '../shell/views';

export const agentDescriptions: Record<AgentId, string> = {
  codex: 'OpenAI 的编程助手',
  claude_code: 'Anthropic 的终端编程工具',
  opencode: '开源 AI 编程工具',
  deepseek_harness: 'DeepSeek 桌面与终端编程工具',
  workbuddy: '腾讯桌面助手 · 国内版',
  claude_desktop: 'Claude 桌面版 · Chat、Cowork 与 Code',
};

function Stat({ value, unit, label }: { value: string; unit: string; label: string }) {
  const u = translate(unit);
  return (
    <div className="stat">
      <strong className="num">{value}</strong>
      {u !== '' && <span className="unit">{u}</span>}
      <span className="label">{translate(label)}</span>
    </div>
  );
}

export function HomePage() {
  const shell = useShell();
  const list = shell.profileList;
  const installed = shell.workspace?.agents.filter((a) => a.executable.status === 'found').length ?? 0;
  const value = (n: number) => (shell.desktop ? String(n) : '—');
  return (
    <>
      <div className="home-heading">
        <h1>{translate('你的 Agent 工作空间')}</h1>
        <p>{translate('管理本地配置，随时掌握用量。')}</p>
      </div>
      <div className="statbar" role="group" aria-label={translate('Agent 概况')}>
        <Stat value={value(installed)} unit={`/ ${agentIds.length}`} label="已安装 Agent" />
        <Stat value={value(list.filter((p) => p.active === 'site').length)} unit="个" label="本站已启用" />
        <Stat value={value(list.filter((p) => p.original?.backedUp).length)} unit="份" label="原配置已备份" />
      </div>
      <div className="sectionhead">
        <div>
          <h2>{translate('我的 Agent')}</h2>
          <p>{translate('选择一个工具，管理它的配置。')}</p>
        </div>
        <span className="sectionhint">{translate('Key 与模型分别保存')}</span>
      </div>
      <div className="agentgrid">
        {agentIds.map((id) => {
          const p = shell.profileOf(id);
          const s = shell.snapshotOf(id);
          const found = s?.executable.status === 'found';
          const on = p?.active === 'site';
          const badge = on ? (id === 'workbuddy' ? '本站已配置' : '本站使用中') : found ? '已安装' : '未安装';
          return (
            <article key={id} className={`card agentcard ${id === 'claude_code' ? 'claude' : id}`} data-agent={id}>
              <div className="agentcard-title">
                <AgentGlyph id={id} />
                <div className="agentcard-name">
                  <h3>{agentNames[id]}</h3>
                  <p className="muted ellipsis" title={translate(agentDescriptions[id])}>
                    {translate(agentDescriptions[id])}
                  </p>
                  {cardVersionLine(shell.versions[id], s) !== null && <p className="muted version">{cardVersionLine(shell.versions[id], s)}</p>}
                </div>
                <StatusBadge on={on} text={translate(badge)} />
              </div>
              <dl className="agentmeta">
                <div>
                  <dt>{translate('当前配置')}</dt>
                  <dd>{currentConfigLabel(p)}</dd>
                </div>
                <div>
                  <dt>{translate('Key 剩余额度')}</dt>
                  <dd className="num">
                    {keyBalanceLabel(p)}
                    {p?.usageError && <small className="balance-error">{translateMessage(p.usageError.message)}</small>}
                  </dd>
                </div>
              </dl>
              <TokenUsagePanel
                profile={p}
                refresh={p ? () => shell.queryUsage(p) : undefined}
                disabled={shell.busyAgent !== null || !shell.desktop}
                loading={shell.busyAgent === id}
              />
              <div className="agentcard-footer">
                <span>
                  <span className={p?.hasKey ? 'dot green' : 'dot'} />
                  {translate(p?.hasKey ? '本站 Key 已保存' : '本站 Key 未设置')}
                </span>
                <span className="agentcard-actions">
                  {!found && <InstallGuideButton agent={id} label="前往安装" />}
                  <button type="button" className="button" aria-label={translate('管理 {p0}', { p0: agentNames[id] })} onClick={() => shell.navigate(id)}>
                    {translate('管理')}
                    <ArrowRight className="icon" aria-hidden="true" />
                  </button>
                </span>
              </div>
            </article>
          );
        })}
      </div>
      <div className="home-utility">
        <span>
          <ShieldCheck className="icon" aria-hidden="true" />
          {translate('原有配置保存在本机，随时可以恢复。')}
        </span>
        <button type="button" className="linkbutton" onClick={() => shell.openOfficialPage('corvana')}>
          {translate('前往 Corvana 获取 Key')}
          <ExternalLink className="icon" aria-hidden="true" />
        </button>
      </div>
    </>
  );
}
