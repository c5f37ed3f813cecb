// What the screens read from the shell and the operations they call.
import { createContext, useContext, type ReactNode } from 'react';
import type { CoreClient, OfficialDestination, ProfileKind, SettingsPatch } from '../core/client';
import type { AgentId, AgentProfile, AgentSnapshot, Bootstrap } from '../core/schemas';
import type { VersionResult } from './versionText';
import type { AppUpdateWatcher } from '../updates/AppUpdateWatcher';
import type { Page } from './routes';

export type DialogType = 'edit' | 'note' | 'files';
export interface ActiveDialog {
  type: DialogType;
  profile: AgentProfile;
  kind: ProfileKind;
}

export interface Shell {
  client: CoreClient;
  desktop: boolean;
  workspace: Bootstrap | null;
  profileList: AgentProfile[];
  page: Page;
  loading: boolean;
  rescanning: boolean;
  busyAgent: AgentId | null;
  launchingAgent: AgentId | null;
  savingSettings: boolean;
  dialogOpen: boolean;
  updateAvailable: boolean;
  versions: Partial<Record<AgentId, VersionResult>>;
  profileOf(agent: AgentId): AgentProfile | undefined;
  snapshotOf(agent: AgentId): AgentSnapshot | undefined;
  navigate(page: Page): void;
  rescan(): void;
  applySettings(patch: SettingsPatch): void;
  openOfficialPage(destination: OfficialDestination): void;
  showToast(text: string): void;
  reportFailure(e: unknown): void;
  openInstallGuide(agent: AgentId): void;
  openProfileDialog(profile: AgentProfile, kind: ProfileKind, type: DialogType): void;
  switchCard(profile: AgentProfile, kind: ProfileKind): void;
  migrateLegacyBackup(profile: AgentProfile): void;
  queryUsage(profile: AgentProfile): void;
  launchFromCard(agent: AgentId): void;
  probe(agent: AgentId): void;
}

export const ShellContext = createContext<Shell | null>(null);

export function useShell(): Shell {
  const s = useContext(ShellContext);
  if (!s) throw new Error('outside the workspace shell');
  return s;
}

// Where the dialogs of other screens are mounted; the shell works without them.
export interface DialogSlots {
  profileDialog?: (d: ActiveDialog, close: () => void, onSaved: (p: AgentProfile, message: string) => void) => ReactNode;
  installGuide?: (agent: AgentId, snapshot: AgentSnapshot | undefined, close: () => void) => ReactNode;
  updatePanel?: (agent: AgentId | null, watcher: AppUpdateWatcher) => ReactNode;
}
