// A rescan from the toolbar or the banner, and the profiles' poll.
import { useCallback, useEffect, useState } from 'react';
import type { CoreClient } from '../core/client';
import type { AgentProfile } from '../core/schemas';
import { carryKeptEntries } from '../cards/cardModel';
import type { Live } from './useLive';
import type { Notices } from './useNotices';
import type { WorkspaceData } from './useWorkspace';
import { startPoll } from './timers';

export const pollPeriodMs = 5_000;

export function useRescan(client: CoreClient, { generation, mounted }: Live, { fail, clearError }: Notices, data: WorkspaceData) {
  const { setWorkspace, setProfileList } = data;
  const [rescanning, setRescanning] = useState(false);
  const rescan = useCallback(async () => {
    const g = ++generation.current;
    setRescanning(true);
    clearError();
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
  }, [client, generation, mounted, fail, clearError, setWorkspace, setProfileList]);
  return { rescanning, rescan };
}

// Reads the profiles every period while `active`, on focus and when the page
// shows again; an answer from before the user moved on is dropped.
export function useProfilePoll(client: CoreClient, { generation }: Live, active: boolean, setProfileList: WorkspaceData['setProfileList']) {
  useEffect(() => {
    if (!active) return;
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
  }, [active, client, generation, setProfileList]);
}
