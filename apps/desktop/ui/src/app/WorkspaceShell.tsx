// The top-level component: it composes the shell's state and operations,
// each concern a hook of its own, into the context the screens read, and
// lays out the frame around the page. Every result that may come late is
// checked against the generation (useLive) before it is applied.
import { Fragment } from 'react';
import { ChevronRight, Languages, RefreshCw, ShieldCheck, X } from 'lucide-react';
import { coreClient, type CoreClient } from '../core/client';
import { agentNames, productName } from '../vocabulary';
import { translate, translateMessage } from '../i18n/translate';
import { useLocale } from '../i18n/useLocale';
import { useVersionProbes } from './useVersionProbes';
import { AgentPage } from '../pages/AgentPage';
import { HomePage } from '../pages/HomePage';
import { SettingsPage } from '../pages/SettingsPage';
import { useAppUpdateWatcher } from '../updates/AppUpdateWatcher';
import { ShellContext, type DialogSlots, type Shell } from '../shell/context';
import { errorText } from '../core/errors';
import { Sidebar } from './Sidebar';
import type { Settled, Startup } from './startup';
import { useCardOperations } from './useCardOperations';
import { useDialogs } from './useDialogs';
import { useLaunch } from './useLaunch';
import { useLive } from './useLive';
import { useNotices } from './useNotices';
import { useProfilePoll, useRescan } from './useRescan';
import { useRoute } from './useRoute';
import { useSettings } from './useSettings';
import { useStartup, useWorkspaceData } from './useWorkspace';

export interface WorkspaceShellProps {
  client?: CoreClient;
  slots?: DialogSlots;
  // Start-up's reads, already begun (else the shell begins them).
  startup?: Promise<Settled<Startup>>;
  // The same, when they settled before the first render: the first frame
  // then shows the workspace, not the loading state.
  settled?: Settled<Startup>;
}

export function WorkspaceShell({ client = coreClient, slots = {}, startup, settled }: WorkspaceShellProps) {
  const locale = useLocale();
  const desktop = client.mode === 'desktop';
  const live = useLive();
  const notices = useNotices(live, settled && !settled.ok ? errorText(settled.error) : '');
  const { fail } = notices;
  const dialogs = useDialogs();
  const data = useWorkspaceData(settled);
  const { workspace, profileList, loading } = data;
  const settings = useSettings({ client, live, fail, clearToast: notices.clearToast, setWorkspace: data.setWorkspace });
  const route = useRoute({ live, arrived: settled?.ok ? settled.value.answer : undefined, closeDialog: dialogs.close, saveRoute: settings.saveRoute });
  const { page } = route;
  useStartup({ client, live, fail, data, settings, setPage: route.setPage, startup, settled });
  const { rescanning, rescan } = useRescan(client, live, notices, data);
  const cards = useCardOperations({ client, live, notices, data, dialogs });
  const { busyAgent } = cards;
  const launch = useLaunch(client, live, notices);
  const activeDialog = dialogs.active;
  useProfilePoll(
    client,
    live,
    !loading && busyAgent === null && activeDialog === null && !rescanning && workspace?.settings.scanOnStartup === true,
    data.setProfileList,
  );

  const { results: versions, probe } = useVersionProbes(client, workspace?.agents);
  // Off until start-up has loaded the workspace, and for good if it failed.
  const watcher = useAppUpdateWatcher(workspace !== null, { client });
  const dialogOpen = activeDialog !== null;
  const applySettings = settings.apply;
  const savingSettings = settings.saving;
  const { errorBanner, toastText } = notices;
  const installGuideAgent = dialogs.installGuide;

  const shell: Shell = {
    client,
    desktop,
    workspace,
    profileList,
    page,
    loading,
    rescanning,
    busyAgent,
    launchingAgent: launch.launchingAgent,
    savingSettings,
    dialogOpen,
    updateAvailable: watcher.report?.status === 'available',
    versions,
    profileOf: (a) => profileList.find((p) => p.agentId === a),
    snapshotOf: (a) => workspace?.agents.find((s) => s.agentId === a),
    // A banner belongs to the page it was raised on.
    navigate: (p) => {
      notices.clearError();
      route.navigate(p);
    },
    rescan: () => void rescan(),
    applySettings: (patch) => void applySettings(patch),
    openOfficialPage: launch.openOfficialPage,
    showToast: notices.showToast,
    reportFailure: fail,
    openInstallGuide: dialogs.setInstallGuide,
    openProfileDialog: cards.openProfileDialog,
    switchCard: cards.switchCard,
    migrateLegacyBackup: cards.migrateLegacyBackup,
    queryUsage: cards.queryUsage,
    launchFromCard: (a) => void launch.launchFromCard(a),
    probe,
  };

  const pageName = page === 'home' ? translate('首页') : page === 'settings' ? translate('设置') : agentNames[page];
  const nextLocale = locale === 'en' ? 'zh-CN' : 'en';
  const rescanBlocked = rescanning || busyAgent !== null || dialogOpen;

  return (
    <ShellContext.Provider value={shell}>
      <div className="app">
        <Sidebar />
        <main className="main">
          {!desktop && <div className="draftbar">{translate('浏览器预览 · 本地文件管理请使用桌面应用')}</div>}
          <div className="content">
            <div className="workspacebar">
              <div className="bread">
                <span>{translate('工作空间')}</span>
                <ChevronRight className="icon" aria-hidden="true" />
                <strong>{pageName}</strong>
              </div>
              <div className="workspace-actions">
                <button
                  type="button"
                  className="button ghost language-switch"
                  title={translate(locale === 'en' ? '切换为中文' : '切换为英语')}
                  aria-label={locale === 'en' ? 'English' : '中文'}
                  disabled={workspace === null || savingSettings || dialogOpen}
                  onClick={() => void applySettings({ locale: nextLocale })}
                >
                  <Languages className="icon" aria-hidden="true" />
                  {locale === 'en' ? 'English' : '中文'}
                </button>
                <button type="button" className="button ghost" disabled={loading || rescanBlocked} onClick={() => void rescan()}>
                  <RefreshCw className={rescanning ? 'icon spinning' : 'icon'} aria-hidden="true" />
                  {translate(rescanning ? '检测中…' : '重新检测')}
                </button>
              </div>
            </div>
            {errorBanner !== '' && (
              <div className="banner-region">
                <div className="inline-error" role="alert">
                  <span>{translateMessage(errorBanner)}</span>{' '}
                  <button type="button" className="button ghost" disabled={rescanBlocked} onClick={() => void rescan()}>
                    <RefreshCw className="icon" aria-hidden="true" />
                    {translate('刷新配置')}
                  </button>
                  <button type="button" className="button ghost banner-close" aria-label={translate('关闭')} onClick={notices.clearError}>
                    <X className="icon" aria-hidden="true" />
                  </button>
                </div>
              </div>
            )}
            {loading && page !== 'home' ? (
              <div className="card loading" role="status" aria-busy="true">
                {translate('正在读取本地工作空间…')}
              </div>
            ) : (
              // Home while loading is the first frame (built into index.html):
              // its layout without the values start-up brings.
              <section className="page" data-testid={loading ? undefined : 'workspace'} data-page={page} aria-busy={loading || undefined}>
                {page === 'home' ? (
                  <HomePage />
                ) : page === 'settings' ? (
                  <SettingsPage updatePanel={slots.updatePanel?.(null, watcher)} />
                ) : (
                  <AgentPage key={page} agent={page} updatePanel={slots.updatePanel?.(page, watcher)} />
                )}
              </section>
            )}
            <footer className="footer">
              <span>
                <ShieldCheck className="icon" aria-hidden="true" />
                {translate('配置保留在你的设备上')}
              </span>
              <span>{productName}</span>
            </footer>
          </div>
        </main>
        {toastText !== '' && (
          <div className="toast" role="status">
            {toastText}
          </div>
        )}
        {installGuideAgent !== null && (
          <Fragment key={installGuideAgent}>
            {slots.installGuide?.(installGuideAgent, shell.snapshotOf(installGuideAgent), () => dialogs.setInstallGuide(null))}
          </Fragment>
        )}
        {activeDialog !== null && (
          // A fresh dialog for every agent, revision and kind it opens with.
          <Fragment key={`${activeDialog.type}:${activeDialog.profile.agentId}:${activeDialog.profile.revision}:${activeDialog.kind}`}>
            {slots.profileDialog?.(activeDialog, dialogs.close, cards.onDialogSaved)}
          </Fragment>
        )}
      </div>
    </ShellContext.Provider>
  );
}
