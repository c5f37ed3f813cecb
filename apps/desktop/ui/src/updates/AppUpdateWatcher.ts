// The shell's application update watcher as a hook.
import { useEffect, useMemo, useState } from 'react';
import { coreClient, type CoreClient } from '../core/client';
import { checkPeriodMs, WatcherCore, type WatcherState } from './watcherCore';

export interface AppUpdateWatcher extends WatcherState {
  check(): void;
  install(): void;
}

export interface WatcherOptions {
  client?: CoreClient;
  now?: () => number;
}

export function useAppUpdateWatcher(enabled: boolean, options: WatcherOptions = {}): AppUpdateWatcher {
  const client = options.client ?? coreClient;
  const now = options.now ?? Date.now;
  const [state, setState] = useState<WatcherState>({ report: null, busy: '', error: '', progress: null });
  const core = useMemo(
    () =>
      new WatcherCore(
        {
          checkAppUpdate: () => client.checkAppUpdate(),
          installAppUpdate: (v, onProgress) => client.installAppUpdate(v, onProgress),
          desktop: client.mode === 'desktop',
          now,
          hidden: () => document.hidden,
        },
        setState,
      ),
    // One watcher for the shell's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [client],
  );
  useEffect(() => {
    core.mount();
    return () => core.unmount();
  }, [core]);
  useEffect(() => {
    if (!enabled || client.mode !== 'desktop') return;
    const tick = () => core.tick();
    tick();
    const timer = window.setInterval(tick, checkPeriodMs);
    window.addEventListener('focus', tick);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener('focus', tick);
    };
  }, [enabled, core, client]);
  return useMemo(() => ({ ...state, check: () => void core.check(), install: () => void core.install() }), [state, core]);
}
