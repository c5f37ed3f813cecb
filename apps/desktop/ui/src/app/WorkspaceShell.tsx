// The top-level component: start-up, the profiles and their poll, the page
// from the location hash, busy flags, toast and banner. Every result that may
// come late is checked against `generation` before it is applied.
import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ChevronRight, Languages, RefreshCw, ShieldCheck } from 'lucide-react';
import { coreClient, type CoreClient, type OfficialDestination, type ProfileKind, type SettingsPatch } from '../core/client';
import { agentNames, productName } from '../vocabulary';
import type { AgentId, AgentProfile, Bootstrap, Settings } from '../core/schemas';
import { setLocale, translate, translateMessage } from '../i18n/translate';
import { useLocale } from '../i18n/useLocale';
import { carryKeptEntries } from '../cards/cardModel';
import { useVersionProbes } from './useVersionProbes';
import { AgentPage } from '../pages/AgentPage';
import { HomePage } from '../pages/HomePage';
import { SettingsPage } from '../pages/SettingsPage';
import { useAppUpdateWatcher } from '../updates/AppUpdateWatcher';
import { ShellContext, type ActiveDialog, type DialogSlots, type DialogType, type Shell } from '../shell/context';
import { errorText } from '../core/errors';
import { pathOf, routeFromHash, type Page } from '../shell/routes';
import { Sidebar } from './Sidebar';
import { startLoading, type Settled, type Startup } from './startup';
import { startPoll, ToastTimer } from './timers';

export const pollPeriodMs = 5_000;

const switchToasts: Record<ProfileKind, { claude_desktop: string; workbuddy: string; other: string }> = {
  site: {
    claude_desktop: '配置已写入。请完全退出并重新打开 Claude Desktop。',
    workbuddy: '模型配置已写入。请在 WorkBuddy 会话中选择 Corvana 模型。',
    other: '本站配置已启用。请在 Agent 中新建会话以使用新配置。',
  },
  original: {
    claude_desktop: '原有配置已恢复。请完全退出并重新打开 Claude Desktop。',
    workbuddy: '原有模型配置已恢复。请在 WorkBuddy 中重新选择模型。',
    other: '原有配置已恢复。请在 Agent 中新建会话。',
  },
};

export function switchToast(agent: AgentId, kind: ProfileKind): string {
  const row = switchToasts[kind];
  return agent === 'claude_desktop' || agent === 'workbuddy' ? row[agent] : row.other;
}

// The page to open: the hash, else the remembered page once start-up has answered.
function startPage(answer: Bootstrap | undefined): string {
  return window.location.hash === '' && answer?.settings.rememberPage ? answer.settings.lastRoute : window.location.hash;
}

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
  const arrived = settled?.ok ? settled.value : undefined;
  const [workspace, setWorkspace] = useState<Bootstrap | null>(arrived?.answer ?? null);
  const [profileList, setProfileList] = useState<AgentProfile[]>(arrived?.profiles ?? []);
  const [page, setPage] = useState<Page>(() => routeFromHash(startPage(arrived?.answer)));
  const [loading, setLoading] = useState(settled === undefined);
  const [rescanning, setRescanning] = useState(false);
  const [errorBanner, setErrorBanner] = useState(() => (settled && !settled.ok ? errorText(settled.error) : ''));
  const [toastText, setToastText] = useState('');
  const [activeDialog, setActiveDialog] = useState<ActiveDialog | null>(null);
  const [busyAgent, setBusyAgent] = useState<AgentId | null>(null);
  const [launchingAgent, setLaunchingAgent] = useState<AgentId | null>(null);
  const [installGuideAgent, setInstallGuideAgent] = useState<AgentId | null>(null);
  const [savingSettings, setSavingSettings] = useState(false);
  const generation = useRef(0);
  const latestSettings = useRef<Settings | null>(null);
  const routeSaveQueue = useRef<Promise<void>>(Promise.resolve());
  const mounted = useRef(true);
  const launching = useRef(false);
  const desktop = client.mode === 'desktop';

  const fail = useCallback((e: unknown) => {
    if (mounted.current) setErrorBanner(errorText(e));
  }, []);

  const replaceProfile = useCallback((p: AgentProfile) => {
    setProfileList((list) => list.map((x) => (x.agentId === p.agentId ? p : x)));
  }, []);

  // Start-up, once.
  useEffect(() => {
    mounted.current = true;
    (async () => {
      try {
        const done = settled ?? (await (startup ?? startLoading(client)));
        if (!done.ok) throw done.error;
        const { answer, profiles } = done.value;
        if (!mounted.current) return;
        latestSettings.current = answer.settings;
        setWorkspace(answer);
        setProfileList(profiles);
        const route = startPage(answer);
        if (route !== window.location.hash) {
          window.location.hash = route;
          setPage(routeFromHash(route));
        }
      } catch (e) {
        fail(e);
      } finally {
        if (mounted.current) setLoading(false);
      }
    })();
    return () => {
      mounted.current = false;
      generation.current++;
    };
  }, [client, fail, startup, settled]);

  // The hash by any means (links, back and forward) picks the page.
  useEffect(() => {
    const onHash = () => {
      generation.current++;
      setPage(routeFromHash(window.location.hash));
      setActiveDialog(null);
    };
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  const toast = useMemo(() => new ToastTimer(() => mounted.current && setToastText('')), []);
  useEffect(() => {
    toast.show(toastText);
  }, [toast, toastText]);
  useEffect(() => () => toast.cancel(), [toast]);

  const pollActive = !loading && busyAgent === null && activeDialog === null && !rescanning && workspace?.settings.scanOnStartup === true;
  useEffect(() => {
    if (!pollActive) return;
    return startPoll({
      periodMs: pollPeriodMs,
      request: () => {
        const g = generation.current;
        return client.profiles().then((list) => ({ g, list }));
      },
      apply: (a) => {
        const { g, list } = a as { g: number; list: AgentProfile[] };
        if (g === generation.current) setProfileList((prev) => carryKeptEntries(prev, list));
      },
      hidden: () => document.visibilityState === 'hidden',
      listen: (tick) => {
        window.addEventListener('focus', tick);
        document.addEventListener('visibilitychange', tick);
        return () => {
          window.removeEventListener('focus', tick);
          document.removeEventListener('visibilitychange', tick);
        };
      },
    });
  }, [pollActive, client]);

  const navigate = useCallback(
    (target: Page) => {
      generation.current++;
      const path = pathOf(target);
      setPage(target);
      setActiveDialog(null);
      window.location.hash = path;
      window.scrollTo(0, 0);
      routeSaveQueue.current = routeSaveQueue.current.then(async () => {
        const s = latestSettings.current;
        if (!s?.rememberPage) return;
        try {
          const answer = await client.updateSettings(s.revision, { lastRoute: path });
          latestSettings.current = answer;
          if (mounted.current) setWorkspace((w) => (w ? { ...w, settings: answer } : w));
        } catch (e) {
          fail(e);
        }
      });
    },
    [client, fail],
  );

  const rescan = useCallback(async () => {
    const g = ++generation.current;
    setRescanning(true);
    setErrorBanner('');
    try {
      const [agents, list] = await Promise.all([client.scan(), client.profiles()]);
      if (g === generation.current) {
        setWorkspace((w) => (w ? { ...w, agents } : w));
        setProfileList((prev) => carryKeptEntries(prev, list));
      }
    } catch (e) {
      if (g === generation.current) fail(e);
    } finally {
      if (mounted.current) setRescanning(false);
    }
  }, [client, fail]);

  const applySettings = useCallback(
    async (patch: SettingsPatch) => {
      setSavingSettings(true);
      await routeSaveQueue.current;
      const s = latestSettings.current;
      if (s) {
        try {
          const answer = await client.updateSettings(s.revision, patch);
          latestSettings.current = answer;
          setLocale(answer.locale);
          if (mounted.current) {
            setToastText('');
            setWorkspace((w) => (w ? { ...w, settings: answer } : w));
          }
        } catch (e) {
          fail(e);
        }
      }
      if (mounted.current) setSavingSettings(false);
    },
    [client, fail],
  );

  const refreshProfile = useCallback(
    async (agent: AgentId, g: number): Promise<AgentProfile | undefined> => {
      const list = await client.profiles();
      if (g !== generation.current || !mounted.current) return undefined;
      setProfileList((prev) => carryKeptEntries(prev, list));
      const p = list.find((x) => x.agentId === agent);
      if (!p) throw { message: '未读取到此 Agent 的配置，请重新检测。' };
      if (p.error) throw p.error;
      return p;
    },
    [client],
  );

  // The frame every card operation shares.
  const cardOperation = useCallback(
    (agent: AgentId, steps: (g: number) => Promise<void>) => {
      const g = ++generation.current;
      setBusyAgent(agent);
      setErrorBanner('');
      steps(g)
        .catch((e: unknown) => {
          if (g === generation.current) fail(e);
        })
        .finally(() => {
          if (mounted.current) setBusyAgent(null);
        });
    },
    [fail],
  );

  const openProfileDialog = useCallback(
    (profile: AgentProfile, kind: ProfileKind, type: DialogType) =>
      cardOperation(profile.agentId, async (g) => {
        const fresh = await refreshProfile(profile.agentId, g);
        if (fresh) setActiveDialog({ type, profile: fresh, kind });
      }),
    [cardOperation, refreshProfile],
  );

  const switchCard = useCallback(
    (profile: AgentProfile, kind: ProfileKind) =>
      cardOperation(profile.agentId, async (g) => {
        const fresh = await refreshProfile(profile.agentId, g);
        if (!fresh) return;
        if (kind === 'site' && !fresh.hasKey) {
          setActiveDialog({ type: 'edit', profile: fresh, kind: 'site' });
          return;
        }
        const answer = await client.switchProfile(fresh.agentId, fresh.revision, kind);
        if (g !== generation.current) return;
        replaceProfile(answer);
        setToastText(translate(switchToast(fresh.agentId, kind)));
      }),
    [cardOperation, refreshProfile, client, replaceProfile],
  );

  const migrateLegacyBackup = useCallback(
    (profile: AgentProfile) =>
      cardOperation(profile.agentId, async (g) => {
        const answer = await client.migrateProfileBackup(profile.agentId, profile.revision);
        if (g !== generation.current) return;
        replaceProfile(answer);
        setToastText(translate('旧备份已迁移到本地 JSON 文件，今后读取和切换不再访问钥匙串。'));
      }),
    [cardOperation, client, replaceProfile],
  );

  const queryUsage = useCallback(
    (profile: AgentProfile) =>
      cardOperation(profile.agentId, async (g) => {
        const fresh = await refreshProfile(profile.agentId, g);
        if (!fresh) return;
        const answer = await client.profileUsage(fresh.agentId, fresh.revision);
        if (g === generation.current) replaceProfile(answer);
      }),
    [cardOperation, refreshProfile, client, replaceProfile],
  );

  const launchFromCard = useCallback(
    async (agent: AgentId) => {
      if (launching.current) return;
      launching.current = true;
      setLaunchingAgent(agent);
      setErrorBanner('');
      try {
        const report = await client.launchAgent(agent);
        if (mounted.current) {
          setToastText(
            translate(report.mode === 'cli' ? '已请求在终端启动。请在新窗口继续操作。' : '已请求打开桌面应用。如已运行，请完全退出再启动以加载新配置。'),
          );
        }
      } catch (e) {
        fail(e);
      } finally {
        launching.current = false;
        if (mounted.current) setLaunchingAgent(null);
      }
    },
    [client, fail],
  );

  const onDialogSaved = useCallback(
    (profile: AgentProfile, message: string) => {
      generation.current++;
      replaceProfile(profile);
      setActiveDialog(null);
      setErrorBanner('');
      setToastText(translate(message));
    },
    [replaceProfile],
  );

  const openOfficialPage = useCallback(
    (destination: OfficialDestination) => {
      client.openOfficial(destination).catch(fail);
    },
    [client, fail],
  );

  const { results: versions, probe } = useVersionProbes(client, workspace?.agents);
  // Off until start-up has loaded the workspace, and for good if it failed.
  const watcher = useAppUpdateWatcher(workspace !== null, { client });
  const dialogOpen = activeDialog !== null;

  const shell: Shell = {
    client,
    desktop,
    workspace,
    profileList,
    page,
    loading,
    rescanning,
    busyAgent,
    launchingAgent,
    savingSettings,
    dialogOpen,
    updateAvailable: watcher.report?.status === 'available',
    versions,
    profileOf: (a) => profileList.find((p) => p.agentId === a),
    snapshotOf: (a) => workspace?.agents.find((s) => s.agentId === a),
    navigate,
    rescan: () => void rescan(),
    applySettings: (patch) => void applySettings(patch),
    openOfficialPage,
    showToast: setToastText,
    reportFailure: fail,
    openInstallGuide: setInstallGuideAgent,
    openProfileDialog,
    switchCard,
    migrateLegacyBackup,
    queryUsage,
    launchFromCard: (a) => void launchFromCard(a),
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
              <div className="inline-error" role="alert">
                {translateMessage(errorBanner)}{' '}
                <button type="button" className="button ghost" disabled={rescanBlocked} onClick={() => void rescan()}>
                  <RefreshCw className="icon" aria-hidden="true" />
                  {translate('刷新配置')}
                </button>
              </div>
            )}
            {loading ? (
              <div className="card loading" role="status" aria-busy="true">
                {translate('正在读取本地工作空间…')}
              </div>
            ) : (
              <section className="page" data-testid="workspace" data-page={page}>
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
            {slots.installGuide?.(installGuideAgent, shell.snapshotOf(installGuideAgent), () => setInstallGuideAgent(null))}
          </Fragment>
        )}
        {activeDialog !== null && (
          // A fresh dialog for every agent, revision and kind it opens with.
          <Fragment key={`${activeDialog.type}:${activeDialog.profile.agentId}:${activeDialog.profile.revision}:${activeDialog.kind}`}>
            {slots.profileDialog?.(activeDialog, () => setActiveDialog(null), onDialogSaved)}
          </Fragment>
        )}
      </div>
    </ShellContext.Provider>
  );
}
