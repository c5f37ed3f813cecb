// Launching an agent from its card (one at a time) and opening official pages.
import { useCallback, useRef, useState } from 'react';
import type { CoreClient, OfficialDestination } from '../core/client';
import type { AgentId } from '../core/schemas';
import { translate } from '../i18n/translate';
import type { Live } from './useLive';
import type { Notices } from './useNotices';

export interface Launch {
  launchingAgent: AgentId | null;
  launchFromCard(agent: AgentId): Promise<void>;
  openOfficialPage(destination: OfficialDestination): void;
}

export function useLaunch(client: CoreClient, { mounted }: Live, { fail, clearError, showToast }: Notices): Launch {
  const [launchingAgent, setLaunchingAgent] = useState<AgentId | null>(null);
  const launching = useRef(false);

  const launchFromCard = useCallback(
    async (agent: AgentId) => {
      if (launching.current) return;
      launching.current = true;
      setLaunchingAgent(agent);
      clearError();
      try {
        const report = await client.launchAgent(agent);
        if (mounted.current) {
          showToast(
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
    [client, mounted, fail, clearError, showToast],
  );

  const openOfficialPage = useCallback(
    (destination: OfficialDestination) => {
      client.openOfficial(destination).catch(fail);
    },
    [client, fail],
  );

  return { launchingAgent, launchFromCard, openOfficialPage };
}
