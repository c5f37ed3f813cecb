// The profile cards' operations: one at a time, each on the profiles as the
// core has them now, its answer dropped when the user has moved on.
import { useCallback, useState } from 'react';
import type { CoreClient, ProfileKind } from '../core/client';
import type { AgentId, AgentProfile } from '../core/schemas';
import { translate } from '../i18n/translate';
import { carryKeptEntries } from '../cards/cardModel';
import type { DialogType } from '../shell/context';
import type { Dialogs } from './useDialogs';
import type { Live } from './useLive';
import type { Notices } from './useNotices';
import type { WorkspaceData } from './useWorkspace';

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

export interface CardOperations {
  busyAgent: AgentId | null;
  openProfileDialog(profile: AgentProfile, kind: ProfileKind, type: DialogType): void;
  switchCard(profile: AgentProfile, kind: ProfileKind): void;
  migrateLegacyBackup(profile: AgentProfile): void;
  queryUsage(profile: AgentProfile): void;
  // A dialog saved: its profile replaces the card's.
  onDialogSaved(profile: AgentProfile, message: string): void;
}

export interface CardOptions {
  client: CoreClient;
  live: Live;
  notices: Notices;
  data: WorkspaceData;
  dialogs: Dialogs;
}

export function useCardOperations({ client, live, notices, data, dialogs }: CardOptions): CardOperations {
  const { generation, mounted } = live;
  const { fail, clearError, showToast } = notices;
  const { setProfileList, replaceProfile } = data;
  const { open: openDialog, close: closeDialog } = dialogs;
  const [busyAgent, setBusyAgent] = useState<AgentId | null>(null);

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
    [client, generation, mounted, setProfileList],
  );

  // The frame every card operation shares.
  const cardOperation = useCallback(
    (agent: AgentId, steps: (g: number) => Promise<void>) => {
      const g = ++generation.current;
      setBusyAgent(agent);
      clearError();
      steps(g)
        .catch((e: unknown) => {
          if (g === generation.current) fail(e);
        })
        .finally(() => {
          if (mounted.current) setBusyAgent(null);
        });
    },
    [generation, mounted, clearError, fail],
  );

  const openProfileDialog = useCallback(
    (profile: AgentProfile, kind: ProfileKind, type: DialogType) =>
      cardOperation(profile.agentId, async (g) => {
        const fresh = await refreshProfile(profile.agentId, g);
        if (fresh) openDialog({ type, profile: fresh, kind });
      }),
    [cardOperation, refreshProfile, openDialog],
  );

  const switchCard = useCallback(
    (profile: AgentProfile, kind: ProfileKind) =>
      cardOperation(profile.agentId, async (g) => {
        const fresh = await refreshProfile(profile.agentId, g);
        if (!fresh) return;
        if (kind === 'site' && !fresh.hasKey) {
          openDialog({ type: 'edit', profile: fresh, kind: 'site' });
          return;
        }
        const answer = await client.switchProfile(fresh.agentId, fresh.revision, kind);
        if (g !== generation.current) return;
        replaceProfile(answer);
        showToast(translate(switchToast(fresh.agentId, kind)));
      }),
    [cardOperation, refreshProfile, client, generation, replaceProfile, showToast, openDialog],
  );

  const migrateLegacyBackup = useCallback(
    (profile: AgentProfile) =>
      cardOperation(profile.agentId, async (g) => {
        const answer = await client.migrateProfileBackup(profile.agentId, profile.revision);
        if (g !== generation.current) return;
        replaceProfile(answer);
        showToast(translate('旧备份已迁移到本地 JSON 文件，今后读取和切换不再访问钥匙串。'));
      }),
    [cardOperation, client, generation, replaceProfile, showToast],
  );

  const queryUsage = useCallback(
    (profile: AgentProfile) =>
      cardOperation(profile.agentId, async (g) => {
        const fresh = await refreshProfile(profile.agentId, g);
        if (!fresh) return;
        const answer = await client.profileUsage(fresh.agentId, fresh.revision);
        if (g === generation.current) replaceProfile(answer);
      }),
    [cardOperation, refreshProfile, client, generation, replaceProfile],
  );

  const onDialogSaved = useCallback(
    (profile: AgentProfile, message: string) => {
      generation.current++;
      replaceProfile(profile);
      closeDialog();
      clearError();
      showToast(translate(message));
    },
    [generation, replaceProfile, closeDialog, clearError, showToast],
  );

  return { busyAgent, openProfileDialog, switchCard, migrateLegacyBackup, queryUsage, onDialogSaved };
}
