// What start-up loaded and the profiles since: the workspace (bootstrap
// answer), the profile list, and whether start-up still runs.
import { useCallback, useEffect, useState, type Dispatch, type SetStateAction } from 'react';
import type { CoreClient } from '../core/client';
import type { AgentProfile, Bootstrap } from '../core/schemas';
import { routeFromHash, type Page } from '../shell/routes';
import type { Live } from './useLive';
import type { SettingsStore } from './useSettings';
import { startLoading, type Settled, type Startup } from './startup';

export interface WorkspaceData {
  workspace: Bootstrap | null;
  setWorkspace: Dispatch<SetStateAction<Bootstrap | null>>;
  profileList: AgentProfile[];
  setProfileList: Dispatch<SetStateAction<AgentProfile[]>>;
  replaceProfile(p: AgentProfile): void;
  loading: boolean;
  setLoading: Dispatch<SetStateAction<boolean>>;
}

export function useWorkspaceData(settled: Settled<Startup> | undefined): WorkspaceData {
  const arrived = settled?.ok ? settled.value : undefined;
  const [workspace, setWorkspace] = useState<Bootstrap | null>(arrived?.answer ?? null);
  const [profileList, setProfileList] = useState<AgentProfile[]>(arrived?.profiles ?? []);
  const [loading, setLoading] = useState(settled === undefined);
  const replaceProfile = useCallback((p: AgentProfile) => {
    setProfileList((list) => list.map((x) => (x.agentId === p.agentId ? p : x)));
  }, []);
  return { workspace, setWorkspace, profileList, setProfileList, replaceProfile, loading, setLoading };
}

// The page to open: the hash, else the remembered page once start-up has answered.
export function startPage(answer: Bootstrap | undefined): string {
  // Rendered at build time (the first frame) there is no location: no hash.
  const hash = typeof window === 'undefined' ? '' : window.location.hash;
  return hash === '' && answer?.settings.rememberPage ? answer.settings.lastRoute : hash;
}

export interface StartupOptions {
  client: CoreClient;
  live: Live;
  fail(e: unknown): void;
  data: WorkspaceData;
  settings: SettingsStore;
  setPage(page: Page): void;
  // Start-up's reads, already begun (else they begin here), or already settled.
  startup?: Promise<Settled<Startup>>;
  settled?: Settled<Startup>;
}

// Start-up, once: the workspace and profiles, then the page to open.
export function useStartup({ client, live, fail, data, settings, setPage, startup, settled }: StartupOptions): void {
  const { mounted } = live;
  const { setWorkspace, setProfileList, setLoading } = data;
  const { latest } = settings;
  useEffect(() => {
    (async () => {
      try {
        const done = settled ?? (await (startup ?? startLoading(client)));
        if (!done.ok) throw done.error;
        const { answer, profiles } = done.value;
        if (!mounted.current) return;
        latest.current = answer.settings;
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
  }, [client, fail, startup, settled, mounted, latest, setWorkspace, setProfileList, setLoading, setPage]);
}
