// What the client answers in browser preview, where there is no core.
import { relayOrigin, usageEndpoint } from '../build-settings';
import { agentNames } from '../vocabulary';
import { agentIds, type AgentSnapshot, type Settings, type SiteStatus } from './schemas';

export const previewAppVersion = '0.0.9';
export const previewContractVersion = '0.2.0-draft.1';

export function placeholderSnapshots(): AgentSnapshot[] {
  return agentIds.map((id) => ({
    agentId: id,
    name: agentNames[id],
    executable: { status: 'not_found', path: null, version: null },
    configStatus: 'not_scanned',
    sources: [],
    error: null,
    environment: { os: 'unknown', arch: 'unknown', label: '浏览器预览' },
  }));
}

export function initialPreviewSettings(): Settings {
  return {
    revision: 0,
    scanOnStartup: true,
    rememberPage: true,
    lastRoute: '/home',
    locale: 'en',
    inferenceBaseUrl: relayOrigin,
    defaultModel: 'gpt-6-astra',
  };
}

export function previewSiteStatus(): SiteStatus {
  return {
    configured: true,
    siteId: 'corvana',
    apiOrigin: relayOrigin,
    usageEndpoint,
    credentialGeneration: 0,
    credentialState: 'missing',
    maskedKey: null,
    usage: null,
    error: null,
  };
}
