// Edits the site profile of one agent: key, model, advanced options; tests
// the model and saves, with or without activating.
import { Activity, ExternalLink, Eye, EyeOff } from 'lucide-react';
import { useEffect, useRef, useState, type FormEvent, type MouseEvent } from 'react';
import { relayOrigin } from '../build-settings';
import { coreClient, type AdvancedValues, type CoreClient } from '../core/client';
import { agentNames } from '../vocabulary';
import type { AgentProfile, ProbeReport } from '../core/schemas';
import { errorText, isCoreError } from '../core/errors';
import { translate, translateMessage } from '../i18n/translate';
import { useLocale } from '../i18n/useLocale';
import { AdvancedSettingsFields } from './AdvancedSettingsFields';
import { advancedPayload, applyPatch, type AdvancedPatch } from './advancedModel';
import { draftFields, type DraftFields } from './draftFields';
import { ModalDialog } from './ModalDialog';
import { keyringCancelText, keyringWaitText, useKeyringWait, type KeyringCancel } from './useKeyringWait';
import { useMounted } from './useMounted';

export interface ProfileEditorDialogProps {
  profile: AgentProfile;
  onClose: () => void;
  onSaved: (profile: AgentProfile, message: string) => void;
  client?: CoreClient;
}

function savedMessage(agentId: AgentProfile['agentId'], activate: boolean): string {
  if (!activate) return '本站配置已保存。';
  if (agentId === 'claude_desktop') return '配置已写入。请完全退出并重新打开 Claude Desktop。';
  if (agentId === 'workbuddy') return '模型配置已写入。请在 WorkBuddy 会话中选择 Corvana 模型。';
  return '本站配置已启用，原配置已保留。';
}

export function ProfileEditorDialog({ profile, onClose, onSaved, client = coreClient }: ProfileEditorDialogProps) {
  useLocale();
  const mounted = useMounted();
  const [key, setKey] = useState('');
  const [model, setModel] = useState(profile.model);
  const [showKey, setShowKey] = useState(false);
  const [loadingDraft, setLoadingDraft] = useState(true);
  const [busy, setBusy] = useState<'' | 'save' | 'test'>('');
  const [error, setError] = useState('');
  const [testReport, setTestReport] = useState<ProbeReport | null>(null);
  const [advanced, setAdvanced] = useState<{ values: AdvancedValues; changes: AdvancedValues }>({ values: {}, changes: {} });
  const busyRef = useRef(busy);
  busyRef.current = busy;
  // A save held by the keyring's unlock prompt: said, and cancellable.
  const keyringWait = useKeyringWait(busy === 'save' || loadingDraft);
  const [cancel, setCancel] = useState<KeyringCancel>('');
  const cancelRef = useRef(cancel);
  cancelRef.current = cancel;
  const loadingRef = useRef(loadingDraft);
  loadingRef.current = loadingDraft;
  // The keychain's refusal of a cancelled wait reads as what it was (it may
  // come before the cancel's own answer).
  const cancelledWait = (e: unknown) =>
    (cancelRef.current === 'cancelled' || cancelRef.current === 'cancelling') && isCoreError(e) && e.code === 'VAULT_UNAVAILABLE';
  // Fields the user has typed in: a draft arriving later leaves them alone.
  const typed = useRef<DraftFields>({ key: false, model: false });
  const keyInput = useRef<HTMLInputElement>(null);
  const outcome = useRef<HTMLDivElement>(null);
  const revealOutcome = useRef(false);
  const agent = profile.agentId;
  const name = agentNames[agent];

  useEffect(() => {
    client.profileDraft(agent, profile.revision).then(
      (d) => {
        if (!mounted.current) return;
        const fields = draftFields(d, typed.current);
        if (fields.key !== undefined) setKey(fields.key);
        if (fields.model !== undefined) setModel(fields.model);
        setAdvanced({ values: d.advanced ?? {}, changes: {} });
        setLoadingDraft(false);
      },
      (e: unknown) => {
        if (!mounted.current) return;
        setError(cancelledWait(e) ? keyringCancelText('cancelled', 'read') : errorText(e));
        setCancel('');
        setLoadingDraft(false);
      },
    );
  }, [client, agent, profile.revision, mounted]);

  // The key field takes the focus once it can (it is disabled while the
  // draft loads), unless the user has moved on inside the dialog meanwhile.
  useEffect(() => {
    if (loadingDraft) return;
    const input = keyInput.current;
    const at = document.activeElement;
    const dialog = input?.closest('dialog');
    if (input && dialog && (at === null || at === document.body || at === dialog || at.classList.contains('close'))) input.focus();
  }, [loadingDraft]);

  // The outcome of a test or a save shows below the fields, maybe below the
  // scrolled part of the body: bring it into view.
  useEffect(() => {
    if (!revealOutcome.current) return;
    revealOutcome.current = false;
    outcome.current?.scrollIntoView({ block: 'nearest' });
  }, [testReport, error]);

  const ready = key.trim() !== '' && model.trim() !== '' && !loadingDraft && busy === '';

  const save = async (activate: boolean) => {
    if (!ready || busyRef.current !== '') return;
    busyRef.current = 'save';
    setError('');
    setCancel('');
    setBusy('save');
    try {
      const answer = await client.saveProfile(agent, profile.revision, key.trim(), model.trim(), activate, advancedPayload(advanced.changes));
      if (mounted.current) onSaved(answer, savedMessage(agent, activate));
    } catch (e) {
      if (mounted.current) {
        revealOutcome.current = true;
        setError(cancelledWait(e) ? keyringCancelText('cancelled', 'save') : errorText(e));
        setCancel('');
      }
    } finally {
      if (mounted.current) setBusy('');
    }
  };

  // Cancel, the close button and Escape while the save waits on the keyring.
  const cancelKeyring = async () => {
    // Again after a cancel is allowed: the call cancelled may have been
    // another command's, and the save then waits on a prompt of its own.
    if (cancelRef.current === 'cancelling') return;
    cancelRef.current = 'cancelling';
    setCancel('cancelling');
    try {
      const ended = await client.cancelKeychainWait();
      if (mounted.current && (busyRef.current === 'save' || loadingRef.current)) setCancel(ended ? 'cancelled' : 'nothing');
    } catch (e) {
      if (mounted.current) {
        setCancel('');
        setError(errorText(e));
      }
    }
  };
  const close = keyringWait ? () => void cancelKeyring() : onClose;

  const test = async () => {
    if (!ready || busyRef.current !== '') return;
    busyRef.current = 'test';
    setError('');
    setTestReport(null);
    setBusy('test');
    try {
      const report = await client.profileTest(agent, profile.revision, key.trim(), model.trim());
      if (mounted.current) {
        revealOutcome.current = true;
        setTestReport(report);
      }
    } catch (e) {
      if (mounted.current) {
        revealOutcome.current = true;
        setError(errorText(e));
      }
    } finally {
      if (mounted.current) setBusy('');
    }
  };

  // Enter does what the highlighted button does: "Save & activate" where it
  // can, else "Save only". The other save button is a plain button that
  // runs the same form checks.
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void save(profile.canApply);
  };
  const saveChecked = (e: MouseEvent<HTMLButtonElement>, activate: boolean) => {
    if (e.currentTarget.form?.reportValidity()) void save(activate);
  };

  const openSite = () => {
    client.openOfficial('corvana').catch((e: unknown) => {
      if (mounted.current) setError(errorText(e));
    });
  };

  const onAdvanced = (patch: AdvancedPatch) => setAdvanced((s) => applyPatch(s, patch));

  return (
    <ModalDialog
      title={translate('{p0} · 本站配置', { p0: name })}
      description={translate('填入此 Agent 使用的 API Key 和模型名称。')}
      busy={busy !== '' && !keyringWait}
      onClose={close}
    >
      <form onSubmit={submit}>
        <div className="modalbody">
          {loadingDraft && (
            <p className="status" role="status">
              {translate('正在读取已保存的配置…')}
            </p>
          )}
          <fieldset disabled={loadingDraft || busy !== ''}>
            <div className="field">
              <div className="field-row">
                <label htmlFor="profile-key">API Key</label>
                <button type="button" className="link" onClick={openSite}>
                  {translate('前往本站获取')} <ExternalLink size={13} aria-hidden="true" />
                </button>
              </div>
              <div className="input-row">
                <input
                  ref={keyInput}
                  id="profile-key"
                  type={showKey ? 'text' : 'password'}
                  required
                  maxLength={4096}
                  spellCheck={false}
                  autoComplete="off"
                  placeholder={translate('粘贴此 Agent 的 API Key')}
                  value={key}
                  onChange={(e) => {
                    typed.current.key = true;
                    setKey(e.target.value);
                    setTestReport(null);
                  }}
                />
                <button
                  type="button"
                  className="button eye"
                  aria-label={translate(showKey ? '隐藏 API Key' : '显示 API Key')}
                  onClick={() => setShowKey((v) => !v)}
                >
                  {showKey ? <EyeOff size={16} aria-hidden="true" /> : <Eye size={16} aria-hidden="true" />}
                </button>
              </div>
            </div>
            <div className="field">
              <label htmlFor="profile-model">{translate('模型名称')}</label>
              <input
                id="profile-model"
                required
                maxLength={200}
                spellCheck={false}
                value={model}
                onChange={(e) => {
                  typed.current.model = true;
                  setModel(e.target.value);
                  setTestReport(null);
                }}
              />
              <p className="help">{translate(`本站地址：${relayOrigin}`)}</p>
              {agent === 'codex' && (
                <p className="help">
                  {translate('GPT 模型启用本站联网搜索，白名单模型使用普通工具调用。无需先登录官方账号；启用后请完全退出并重新打开 Codex。')}
                </p>
              )}
            </div>
            {agent === 'claude_desktop' && (
              <p className="help">
                {translate('Chat、Cowork 与 Code 使用同一套桌面配置。写入或恢复后，请完全退出并重新打开 Claude Desktop；Claude Code CLI 配置独立保存。')}
              </p>
            )}
            {agent === 'workbuddy' && (
              <p className="help">
                {translate('写入后请在 WorkBuddy 会话中选择 Corvana 模型；若列表未刷新，请重启 WorkBuddy。版本更新请在 WorkBuddy 内检查。')}
              </p>
            )}
            <AdvancedSettingsFields agentId={agent} values={advanced.values} onChange={onAdvanced} />
          </fieldset>
          {profile.applyUnavailable && <p className="help">{translateMessage(profile.applyUnavailable)}</p>}
          <p className="help">{translate('测试模型将发送一次短请求，可能消耗少量额度。它验证此 Agent 使用的接口协议，不启动 Agent 或执行工具。')}</p>
          {keyringWait && (
            <div className="keyring-wait" role="status">
              <p>{translate(keyringWaitText(loadingDraft ? 'read' : 'save'))}</p>
              {cancel === 'nothing' && <p>{translate(keyringCancelText(cancel, 'save'))}</p>}
            </div>
          )}
          {error !== '' && (
            <div ref={testReport ? undefined : outcome} className="inline-error" role="alert">
              {translateMessage(error)}
            </div>
          )}
          {testReport && (
            <div ref={outcome} className={testReport.status === 'model_ok' ? 'inline-success' : 'inline-error'} role="status">
              {testReport.status === 'model_ok'
                ? translate('模型已回复 · {p0} ms', { p0: testReport.durationMs })
                : testReport.error?.message
                  ? translateMessage(testReport.error.message)
                  : translate('模型测试未通过')}
              <small>{testReport.endpoint}</small>
            </div>
          )}
        </div>
        <div className="modalfoot">
          <button type="button" className="button ghost" disabled={!ready || client.mode !== 'desktop'} onClick={() => void test()}>
            <Activity size={15} aria-hidden="true" /> {translate(busy === 'test' ? '测试中…' : '测试模型')}
          </button>
          <button type="button" className="button" disabled={busy !== '' && !keyringWait} onClick={close}>
            {translate(cancel === 'cancelling' ? '正在取消…' : '取消')}
          </button>
          <button
            type={profile.canApply ? 'button' : 'submit'}
            className={profile.canApply ? 'button' : 'button primary'}
            disabled={!ready}
            onClick={profile.canApply ? (e) => saveChecked(e, false) : undefined}
          >
            {translate(busy === 'save' ? '保存中…' : '仅保存')}
          </button>
          <button
            type={profile.canApply ? 'submit' : 'button'}
            className={profile.canApply ? 'button primary' : 'button'}
            disabled={!ready || !profile.canApply}
          >
            {translate(agent === 'workbuddy' ? '保存并写入' : '保存并启用')}
          </button>
        </div>
      </form>
    </ModalDialog>
  );
}
