// One of an agent's two profiles as a card.
import { ArrowLeftRight, Box, Check, File, Globe, KeyRound, Pencil, Play, RefreshCw, ShieldCheck, StickyNote, User } from 'lucide-react';
import type { ProfileKind } from '../core/client';
import { agentNames } from '../vocabulary';
import type { AgentProfile } from '../core/schemas';
import { relayOrigin } from '../build-settings';
import { translate } from '../i18n/translate';
import { useShell } from '../shell/context';
import { AgentGlyph, StatusBadge, WholeWords } from '../shell/views';
import { cardModel, keptEntriesText } from './cardModel';

const relayHost = new URL(relayOrigin).hostname;

export function ProfileCard({ profile: p, kind }: { profile: AgentProfile; kind: ProfileKind }) {
  const shell = useShell();
  const m = cardModel(p, kind, shell, shell.snapshotOf(p.agentId)?.launchUnavailable ?? null);
  const site = kind === 'site';
  const o = p.original;
  const note = site ? p.siteNote : p.originalNote;
  const address = site ? relayHost : (o?.baseUrl ?? translate('使用现有官方登录方式'));
  const kept = keptEntriesText(p);
  const switchIcon =
    m.switchIcon === 'spin' ? (
      <RefreshCw className="icon spinning" aria-hidden="true" />
    ) : m.switchIcon === 'check' ? (
      <Check className="icon" aria-hidden="true" />
    ) : (
      <ArrowLeftRight className="icon" aria-hidden="true" />
    );
  return (
    <article className={m.active ? 'card profile active' : 'card profile'} aria-label={translate('{p0}配置卡片', { p0: m.name })}>
      <div className="profile-head">
        <AgentGlyph id={m.glyph} />
        <div className="profile-title">
          <h3>
            <WholeWords text={m.name} />
          </h3>
          <span className="muted">{m.caption}</span>
        </div>
        <StatusBadge on={m.badgeOn} text={m.badge} />
      </div>
      <div className="provider-address">
        <Globe className="icon" aria-hidden="true" />
        <span className="ellipsis" title={address}>
          {address}
        </span>
      </div>
      <dl className="profile-values">
        <div>
          <dt>
            <Box className="icon" aria-hidden="true" />
            {translate('模型')}
          </dt>
          {/* Monospace for values as the agent's file holds them, not for words. */}
          <dd className={site || o?.model ? 'mono' : undefined}>{site ? p.model : (o?.model ?? translate('跟随 Agent 默认'))}</dd>
        </div>
        <div>
          <dt>
            {site ? <KeyRound className="icon" aria-hidden="true" /> : <User className="icon" aria-hidden="true" />}
            {site ? 'API Key' : translate('登录方式')}
          </dt>
          <dd className={site && p.maskedKey ? 'mono' : undefined}>
            {site ? (p.maskedKey ?? translate('尚未填写')) : o?.loginMode ? translate(o.loginMode) : ''}
          </dd>
        </div>
      </dl>
      <div className="profile-note">
        <StickyNote className="icon" aria-hidden="true" />
        {note !== '' ? note : translate('未添加备注')}
      </div>
      <div className="profile-sub">
        <ShieldCheck className="icon" aria-hidden="true" />
        {site ? translate('仅用于 {p0}', { p0: agentNames[p.agentId] }) : translate(o?.backedUp ? '接入前的配置已保留' : '首次切换时自动备份这套配置')}
      </div>
      {site && p.pendingChanges && <div className="pending-note">{translate('有未应用修改，启用后生效')}</div>}
      {m.launch?.reason && (
        <p className="launch-reason" id={`launch-reason-${p.agentId}-${kind}`}>
          <WholeWords text={m.launch.reason} />
        </p>
      )}
      {!site && kept && <div className="kept-note">{kept}</div>}
      <div className="profile-foot">
        <div className="minor-actions">
          <button type="button" className="button ghost" disabled={m.viewDisabled} onClick={() => shell.openProfileDialog(p, kind, 'files')}>
            <File className="icon" aria-hidden="true" />
            {translate('查看')}
          </button>
          {site && (
            <button type="button" className="button ghost" disabled={m.editDisabled} onClick={() => shell.openProfileDialog(p, kind, 'edit')}>
              <Pencil className="icon" aria-hidden="true" />
              {translate('编辑')}
            </button>
          )}
          <button type="button" className="button ghost" disabled={m.editDisabled} onClick={() => shell.openProfileDialog(p, kind, 'note')}>
            <StickyNote className="icon" aria-hidden="true" />
            {translate('备注')}
          </button>
        </div>
        <div className="profile-primary-actions">
          {m.launch && (
            <button
              type="button"
              className="button primary launch"
              disabled={m.launch.disabled}
              aria-describedby={m.launch.reason ? `launch-reason-${p.agentId}-${kind}` : undefined}
              title={m.launch.reason ?? undefined}
              onClick={() => shell.launchFromCard(p.agentId)}
            >
              {m.launch.spinning ? <RefreshCw className="icon spinning" aria-hidden="true" /> : <Play className="icon" aria-hidden="true" />}
              {m.launch.label}
            </button>
          )}
          <button
            type="button"
            className={m.switchPrimary ? 'button switchbutton primary' : 'button switchbutton'}
            disabled={m.switchDisabled}
            aria-busy={m.switchIcon === 'spin'}
            onClick={() => shell.switchCard(p, kind)}
          >
            {switchIcon}
            {m.switchLabel}
          </button>
        </div>
      </div>
    </article>
  );
}
