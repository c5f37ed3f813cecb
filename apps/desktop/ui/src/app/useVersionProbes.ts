// Per-agent version results: cleared and probed again for each new list of
// agents; per agent only the newest probe's answer counts.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { CoreClient } from '../core/client';
import type { AgentId, AgentSnapshot } from '../core/schemas';
import { errorText } from '../core/errors';
import type { VersionResult } from '../shell/versionText';

export function useVersionProbes(client: CoreClient, agents: AgentSnapshot[] | undefined) {
  const [results, setResults] = useState<Partial<Record<AgentId, VersionResult>>>({});
  const counters = useRef(new Map<AgentId, number>());

  const raise = (id: AgentId) => {
    const n = (counters.current.get(id) ?? 0) + 1;
    counters.current.set(id, n);
    return n;
  };

  const probe = useCallback(
    (id: AgentId) => {
      const n = raise(id);
      const put = (r: VersionResult) => {
        if (counters.current.get(id) === n) setResults((old) => ({ ...old, [id]: r }));
      };
      put({ pending: true });
      client.probeVersion(id).then(
        (report) => put({ report }),
        (e: unknown) => put({ message: errorText(e, '版本检测失败，请重试。') }),
      );
    },
    [client],
  );

  useEffect(() => {
    if (!agents) return;
    for (const id of counters.current.keys()) raise(id);
    setResults({});
    if (client.mode === 'desktop') for (const a of agents) if (a.configStatus !== 'not_scanned') probe(a.agentId);
    return () => {
      for (const id of counters.current.keys()) raise(id);
    };
  }, [agents, client, probe]);

  return { results, probe };
}
