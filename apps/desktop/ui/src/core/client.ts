// CoreClient: the user interface's one way into the core. One method per
// command; every answer is checked against its command's schema before a
// screen sees it, and every failure rejects with a CoreError (or, for
// openWebLink's local check, a plain Error).
import { detectMode, shellBridge, type ClientMode, type ShellBridge } from './bridge';
import { clientError, type CoreError } from './errors';
import { orderedReceiver } from './ordered-channel';
import { initialPreviewSettings, placeholderSnapshots, previewAppVersion, previewContractVersion, previewSiteStatus } from './preview';
import * as s from './schemas';
import type { AgentId } from './schemas';
import { uuidV4 } from './uuid';
import type { z } from './zod';
import { publicPage } from '../build-settings';

export type ProfileKind = 'site' | 'original';
export type WorkbuddyPlatform = 'mac-arm64' | 'mac-x64' | 'win-x64';
export type OfficialDestination = AgentId | 'corvana';

export interface SettingsPatch {
  scanOnStartup?: boolean;
  rememberPage?: boolean;
  lastRoute?: string;
  locale?: string;
  inferenceBaseUrl?: string;
  defaultModel?: string;
}

export interface ProbeRequest {
  kind: string;
  baseUrl: string;
  protocol: string;
  auth: string;
  model: string;
  key: string;
}

export type AdvancedValues = Record<string, string | number | boolean | null>;

export interface ClientOptions {
  mode?: ClientMode;
  bridge?: ShellBridge;
  newRequestId?: () => string;
  // Opens a public page in a new tab (browser preview only).
  openTab?: (url: string) => void;
}

function defaultOpenTab(url: string): void {
  window.open(url, '_blank', 'noopener,noreferrer');
}

// The local check of openWebLink, in both modes.
function checkWebLink(url: string): void {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch (e) {
    // The parser's own message, as a plain error without a code.
    throw new Error(e instanceof Error ? e.message : String(e));
  }
  if ((parsed.protocol !== 'https:' && parsed.protocol !== 'http:') || parsed.username !== '' || parsed.password !== '') {
    throw new Error('Unsupported web link');
  }
}

const envelope =
  (requestId: string) =>
  (answer: unknown): { ok: true; data: unknown } | { ok: false; error: CoreError } | undefined => {
    if (typeof answer !== 'object' || answer === null || Array.isArray(answer)) return undefined;
    const a = answer as Record<string, unknown>;
    if (a.requestId !== requestId) return undefined;
    if (a.ok === true) return 'data' in a ? { ok: true, data: a.data } : undefined;
    if (a.ok === false) {
      const error = s.appError.safeParse(a.error);
      return error.success ? { ok: false, error: error.data } : undefined;
    }
    return undefined;
  };

export class CoreClient {
  readonly mode: ClientMode;
  private readonly bridge: ShellBridge | undefined;
  private readonly newRequestId: () => string;
  private readonly openTab: (url: string) => void;
  private previewSettings = initialPreviewSettings();

  constructor(options: ClientOptions = {}) {
    this.mode = options.mode ?? detectMode();
    this.bridge = options.bridge ?? shellBridge();
    this.newRequestId = options.newRequestId ?? uuidV4;
    this.openTab = options.openTab ?? defaultOpenTab;
  }

  // One call in desktop mode: envelope, bridge, checks.
  private async call<S extends z.ZodType>(
    command: string,
    payload: Record<string, unknown>,
    schema: S,
    extra: Record<string, unknown> = {},
  ): Promise<z.output<S>> {
    const requestId = this.newRequestId();
    // An optional key left undefined is not sent at all.
    const sent = Object.fromEntries(Object.entries(payload).filter(([, v]) => v !== undefined));
    let answer: unknown;
    try {
      if (!this.bridge) throw new Error('no bridge');
      answer = await this.bridge.invoke(command, { request: { requestId, payload: sent }, ...extra });
    } catch {
      throw clientError('BRIDGE_UNAVAILABLE');
    }
    if (typeof answer === 'string') {
      try {
        answer = JSON.parse(answer);
      } catch {
        throw clientError('CONTRACT_INVALID');
      }
    }
    const checked = envelope(requestId)(answer);
    if (!checked) throw clientError('CONTRACT_INVALID');
    if (!checked.ok) throw checked.error;
    const data = schema.safeParse(checked.data);
    if (!data.success) throw clientError('CONTRACT_INVALID');
    return data.data;
  }

  // A command that needs the core; in browser preview it fails with `preview`.
  private desktop<S extends z.ZodType>(
    command: string,
    payload: Record<string, unknown>,
    schema: S,
    preview: CoreError = clientError('DESKTOP_REQUIRED'),
  ): Promise<z.output<S>> {
    if (this.mode !== 'desktop') return Promise.reject(preview);
    return this.call(command, payload, schema);
  }

  private async nothing(command: string, payload: Record<string, unknown>): Promise<void> {
    await this.desktop(command, payload, s.nothing);
  }

  bootstrap(): Promise<s.Bootstrap> {
    if (this.mode === 'browser') {
      return Promise.resolve({
        appVersion: previewAppVersion,
        contractVersion: previewContractVersion,
        agents: placeholderSnapshots(),
        settings: { ...this.previewSettings },
        site: previewSiteStatus(),
      });
    }
    return this.call('app_bootstrap', {}, s.bootstrap);
  }

  siteStatus(): Promise<s.SiteStatus> {
    if (this.mode === 'browser') return Promise.resolve(previewSiteStatus());
    return this.call('site_get_status', {}, s.siteStatus);
  }

  saveKey(key: string, expectedGeneration: number, saveUnverified: boolean): Promise<s.SiteStatus> {
    return this.desktop('site_save_key', { key, expectedGeneration, saveUnverified }, s.siteStatus);
  }

  refreshUsage(expectedGeneration: number): Promise<s.SiteStatus> {
    return this.desktop('site_refresh_balance', { expectedGeneration }, s.siteStatus);
  }

  removeKey(expectedGeneration: number): Promise<s.SiteStatus> {
    return this.desktop('site_remove_key', { expectedGeneration }, s.siteStatus);
  }

  scan(): Promise<s.AgentSnapshot[]> {
    if (this.mode === 'browser') return Promise.resolve(placeholderSnapshots());
    return this.call('agents_scan', {}, s.agentSnapshot.array());
  }

  probeVersion(agentId: AgentId): Promise<s.VersionReport> {
    return this.desktop('agent_probe_version', { agentId }, s.versionReport);
  }

  testProvider(request: ProbeRequest): Promise<s.ProbeReport> {
    return this.desktop('provider_test', { ...request }, s.probeReport);
  }

  preview(sourceId: string, expectedContentHash: string): Promise<s.Preview> {
    return this.desktop('config_read_preview', { sourceId, expectedContentHash }, s.preview, clientError('SOURCE_NOT_AUTHORIZED'));
  }

  document(sourceId: string, expectedContentHash: string): Promise<s.ConfigDocument> {
    return this.desktop('config_read_document', { sourceId, expectedContentHash }, s.configDocument);
  }

  chooseSource(agentId: AgentId): Promise<s.AgentSnapshot | null> {
    return this.desktop('config_choose_source', { agentId }, s.agentSnapshot.nullable());
  }

  revealSource(sourceId: string): Promise<void> {
    return this.nothing('config_reveal_source', { sourceId });
  }

  updateSettings(expectedRevision: number, patch: SettingsPatch): Promise<s.Settings> {
    if (this.mode === 'browser') {
      if (expectedRevision !== this.previewSettings.revision) return Promise.reject(clientError('REVISION_CONFLICT'));
      this.previewSettings = { ...this.previewSettings, ...patch, revision: this.previewSettings.revision + 1 } as s.Settings;
      return Promise.resolve({ ...this.previewSettings });
    }
    return this.call('settings_update', { expectedRevision, patch }, s.settings);
  }

  exportDiagnostics(): Promise<boolean> {
    return this.desktop('diagnostics_export', {}, s.flag);
  }

  async openOfficial(destination: OfficialDestination): Promise<void> {
    if (this.mode === 'browser') {
      const page = publicPage(destination);
      if (page === undefined) throw { code: 'INPUT_INVALID', message: '未知的官方链接。', retryable: false } satisfies CoreError;
      this.openTab(page);
      return;
    }
    await this.call('official_link_open', { destination }, s.nothing);
  }

  profileTest(agentId: AgentId, revision: string, key: string | undefined, model: string): Promise<s.ProbeReport> {
    return this.desktop('profile_test', { agentId, revision, key, model }, s.probeReport);
  }

  profileUsage(agentId: AgentId, revision: string): Promise<s.AgentProfile> {
    return this.desktop('profile_usage', { agentId, revision }, s.agentProfile);
  }

  profileDocuments(agentId: AgentId, revision: string, kind: ProfileKind): Promise<s.ProfileDocument[]> {
    return this.desktop('profile_documents', { agentId, revision, kind }, s.profileDocument.array());
  }

  profileNote(agentId: AgentId, revision: string, kind: ProfileKind, note: string): Promise<s.AgentProfile> {
    return this.desktop('profile_note', { agentId, revision, kind, note }, s.agentProfile);
  }

  switchProfile(agentId: AgentId, revision: string, kind: ProfileKind): Promise<s.AgentProfile> {
    return this.desktop('profile_switch', { agentId, revision, kind }, s.agentProfile);
  }

  saveProfile(
    agentId: AgentId,
    revision: string,
    key: string | undefined,
    model: string,
    activate: boolean,
    advanced?: AdvancedValues,
  ): Promise<s.AgentProfile> {
    const payload: Record<string, unknown> = { agentId, revision, key, model, activate };
    if (advanced && Object.keys(advanced).length > 0) payload.advanced = advanced;
    return this.desktop('profile_save', payload, s.agentProfile);
  }

  migrateProfileBackup(agentId: AgentId, revision: string): Promise<s.AgentProfile> {
    return this.desktop('profile_migrate_backup', { agentId, revision }, s.agentProfile);
  }

  profileDraft(agentId: AgentId, revision: string): Promise<s.SiteDraft> {
    return this.desktop('profile_read_draft', { agentId, revision }, s.siteDraft);
  }

  profiles(): Promise<s.AgentProfile[]> {
    if (this.mode === 'browser') return Promise.resolve([]);
    return this.call('profiles_get', {}, s.agentProfile.array());
  }

  async installAppUpdate(version: string, onProgress?: (p: s.UpdateProgress) => void): Promise<void> {
    if (this.mode !== 'desktop') throw clientError('DESKTOP_REQUIRED');
    const receive = orderedReceiver(
      (m) => {
        let message = m;
        if (typeof message === 'string') {
          try {
            message = JSON.parse(message);
          } catch {
            return undefined;
          }
        }
        const p = s.updateProgress.safeParse(message);
        return p.success ? p.data : undefined;
      },
      (p) => onProgress?.(p),
    );
    let channel: unknown;
    try {
      if (!this.bridge) throw new Error('no bridge');
      channel = this.bridge.channel(receive);
    } catch {
      throw clientError('BRIDGE_UNAVAILABLE');
    }
    await this.call('app_install_update', { version }, s.nothing, { onProgress: channel });
  }

  checkAppUpdate(): Promise<s.AppUpdate> {
    return this.desktop('app_check_update', {}, s.appUpdate);
  }

  checkAgentUpdate(agentId: AgentId): Promise<s.AgentUpdate> {
    return this.desktop('agent_check_update', { agentId }, s.agentUpdate);
  }

  workbuddyDownloadUrl(platform: WorkbuddyPlatform): Promise<string> {
    return this.desktop('workbuddy_download_url', { platform }, s.downloadUrl);
  }

  async openWebLink(url: string): Promise<void> {
    checkWebLink(url);
    if (this.mode === 'browser') {
      this.openTab(url);
      return;
    }
    await this.call('web_link_open', { url }, s.nothing);
  }

  launchAgent(agentId: AgentId): Promise<s.LaunchReport> {
    return this.desktop('agent_launch', { agentId }, s.launchReport);
  }

  // Ends the keychain calls waiting on the keyring's unlock prompt (their
  // commands fail, having changed nothing); true when one was waiting.
  cancelKeychainWait(): Promise<boolean> {
    return this.desktop('keychain_cancel', {}, s.flag);
  }
}

// The page's one client; its mode is fixed when the script loads.
export const coreClient = new CoreClient();
