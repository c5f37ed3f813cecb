// Answer schemas of the thirty commands. Keys the schema does not name are
// dropped; a key must be present unless marked optional; "nullable" admits
// JSON null but never a missing key.
import { relayOrigin, usageEndpoint } from '../build-settings';
import { z } from './zod';

// A JSON number without fraction within ±(2^53−1).
const integer = z.int();
const count = z.int().min(0);
const str = z.string();
const nullableStr = z.string().nullable();

export const agentIds = ['codex', 'claude_code', 'opencode', 'deepseek_harness', 'workbuddy', 'claude_desktop'] as const;
export type AgentId = (typeof agentIds)[number];
export const agentId = z.enum(agentIds);

const signedDecimal = z.string().regex(/^-?[0-9]+$/);
const unsignedDecimal = z.string().regex(/^[0-9]+$/);

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// Passed through exactly as it came: a document's data keeps every key.
const documentData = z.custom<Record<string, unknown> | unknown[]>((v) => Array.isArray(v) || isPlainObject(v));
const advancedValues = z.custom<Record<string, string | number | boolean | null>>(
  (v) =>
    isPlainObject(v) &&
    Object.values(v).every((x) => x === null || typeof x === 'string' || typeof x === 'boolean' || (typeof x === 'number' && Number.isFinite(x))),
);

export const appError = z.object({ code: str, message: str, retryable: z.boolean() });

export const summary = z.object({ provider: nullableStr, baseUrl: nullableStr, model: nullableStr, credentialSource: str });

export const configSource = z.object({
  sourceId: str,
  path: str,
  scope: str,
  schemaFamily: str,
  contentHash: str,
  readAt: str,
  format: str,
  summary,
  warnings: z.array(str),
});

export const agentSnapshot = z.object({
  agentId,
  name: str,
  executable: z.object({ status: z.enum(['found', 'not_found']), path: nullableStr, version: nullableStr }),
  configStatus: z.enum(['found', 'not_found', 'error', 'not_scanned']),
  sources: z.array(configSource),
  error: appError.nullable(),
  environment: z.object({ os: str, arch: str, label: str }),
  // Why Launch cannot work for this agent here; null when it can be tried.
  launchUnavailable: appError.nullable().optional(),
});

export const settings = z.object({
  revision: count,
  scanOnStartup: z.boolean(),
  rememberPage: z.boolean(),
  lastRoute: str,
  locale: z.enum(['en', 'zh-CN']),
  inferenceBaseUrl: str,
  defaultModel: str,
});

export const preview = z.object({ sourceId: str, contentHash: str, text: str, format: str, warnings: z.array(str) });

export const configDocument = z.object({
  sourceId: str,
  contentHash: str,
  path: str,
  format: str,
  schemaFamily: str,
  text: str,
  data: documentData,
  sensitivePaths: z.array(z.array(str)),
  readAt: str,
});

export const keyUsage = z.object({
  totalAvailable: signedDecimal,
  totalUsed: signedDecimal,
  totalGranted: signedDecimal,
  unlimitedQuota: z.boolean(),
  fetchedAt: str,
  unit: z.literal('raw_quota'),
});

export const recentTokenUsage = z.object({
  inputTokens: unsignedDecimal,
  outputTokens: unsignedDecimal,
  totalTokens: unsignedDecimal,
  requestCount: count.max(1000),
  recordCount: count.max(1000),
  from: nullableStr,
  to: nullableStr,
  fetchedAt: str,
});

export const siteStatus = z.object({
  configured: z.literal(true),
  siteId: z.literal('corvana'),
  apiOrigin: z.literal(relayOrigin),
  usageEndpoint: z.literal(usageEndpoint),
  credentialGeneration: count,
  credentialState: z.enum(['missing', 'saved_unverified', 'verified', 'invalid', 'vault_unavailable']),
  maskedKey: nullableStr,
  usage: keyUsage.nullable(),
  error: appError.nullable(),
});

export const bootstrap = z.object({
  appVersion: str,
  contractVersion: str,
  agents: z.array(agentSnapshot),
  settings,
  site: siteStatus,
});

export const versionReport = z.object({
  // The core writes null for an agent without editions; accepted as absent.
  edition: z.enum(['desktop', 'cli']).nullable().optional(),
  desktopVersion: nullableStr.optional(),
  agentId,
  path: nullableStr,
  status: z.enum(['success', 'not_installed', 'installed_unknown', 'failed']),
  version: nullableStr,
  checkedAt: str,
  error: appError.nullable(),
});

export const probeReport = z.object({
  status: z.enum(['reachable', 'model_ok', 'failed']),
  endpoint: str,
  httpStatus: integer.nullable(),
  durationMs: z.number(),
  checkedAt: str,
  reply: nullableStr,
  error: appError.nullable(),
});

export const agentProfile = z.object({
  agentId,
  revision: str,
  model: str,
  hasKey: z.boolean(),
  maskedKey: nullableStr,
  siteNote: str,
  originalNote: str,
  active: str,
  original: z.object({ name: str, baseUrl: nullableStr, model: nullableStr, loginMode: str, backedUp: z.boolean() }).nullable(),
  files: z.array(str),
  canApply: z.boolean(),
  canRestore: z.boolean(),
  pendingChanges: z.boolean(),
  requiresMigration: z.boolean(),
  applyUnavailable: nullableStr,
  usage: keyUsage.nullable(),
  usageError: appError.nullable(),
  tokenUsage: recentTokenUsage.nullable(),
  tokenUsageError: appError.nullable(),
  error: appError.nullable(),
  keptEntries: z.array(z.object({ file: str, entry: z.array(str) })).nullish(),
});

export const siteDraft = z.object({ key: str, model: str, advanced: advancedValues });

export const profileDocument = z.object({
  path: str,
  format: str,
  text: str,
  data: documentData,
  sensitivePaths: z.array(z.array(str)),
});

export const launchReport = z.object({ agentId, mode: z.enum(['desktop', 'cli']) });

export const agentUpdate = z.object({
  currentVersion: nullableStr,
  latestVersion: str,
  status: z.enum(['available', 'current', 'not_installed', 'local_newer']),
  sourceUrl: str,
  checkedAt: str,
});

export const appUpdate = z.object({
  status: z.enum(['available', 'current', 'not_configured']),
  version: nullableStr,
  notes: nullableStr,
});

export const updateProgress = z.object({
  stage: z.enum(['downloading', 'installing']),
  downloaded: z.number().min(0),
  total: z.number().min(0).nullable(),
});

// The trimmed text of an absolute URL, tabs and line breaks removed.
export const downloadUrl = z.string().transform((s, ctx) => {
  const text = s.trim().replace(/[\t\n\r]/g, '');
  try {
    new URL(text);
  } catch {
    ctx.addIssue({ code: 'custom', message: 'not an absolute URL' });
    return z.NEVER;
  }
  return text;
});

export const nothing = z.null();
export const flag = z.boolean();

export type AppError = z.infer<typeof appError>;
export type AgentSnapshot = z.infer<typeof agentSnapshot>;
export type Settings = z.infer<typeof settings>;
export type SiteStatus = z.infer<typeof siteStatus>;
export type Bootstrap = z.infer<typeof bootstrap>;
export type Preview = z.infer<typeof preview>;
export type ConfigDocument = z.infer<typeof configDocument>;
export type KeyUsage = z.infer<typeof keyUsage>;
export type RecentTokenUsage = z.infer<typeof recentTokenUsage>;
export type VersionReport = z.infer<typeof versionReport>;
export type ProbeReport = z.infer<typeof probeReport>;
export type AgentProfile = z.infer<typeof agentProfile>;
export type SiteDraft = z.infer<typeof siteDraft>;
export type ProfileDocument = z.infer<typeof profileDocument>;
export type LaunchReport = z.infer<typeof launchReport>;
export type AgentUpdate = z.infer<typeof agentUpdate>;
export type AppUpdate = z.infer<typeof appUpdate>;
export type UpdateProgress = z.infer<typeof updateProgress>;
