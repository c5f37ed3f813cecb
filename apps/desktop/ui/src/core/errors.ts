// The one error shape every CoreClient method rejects with, the codes the
// client makes itself, and the text a caught failure is shown by.

export interface CoreError {
  code: string;
  message: string;
  retryable: boolean;
}

export const clientErrors = {
  BRIDGE_UNAVAILABLE: '无法连接本地核心，请重新启动桌面应用。',
  CONTRACT_INVALID: '本地响应格式不匹配，请重新启动应用。',
  DESKTOP_REQUIRED: '请在桌面应用中使用此功能。浏览器预览无法访问本地配置。',
  REVISION_CONFLICT: '设置已更新，请重新读取后再试。',
  SOURCE_NOT_AUTHORIZED: '该配置来源未授权。',
} as const;

export type ClientErrorCode = keyof typeof clientErrors;

export function clientError(code: ClientErrorCode): CoreError {
  return { code, message: clientErrors[code], retryable: false };
}

export function isCoreError(value: unknown): value is CoreError {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.code === 'string' && typeof v.message === 'string' && typeof v.retryable === 'boolean';
}

// The raw message of a failure, or the generic one.
export function errorText(e: unknown, fallback = '操作未完成，请重试。'): string {
  const m = typeof e === 'object' && e !== null ? (e as { message?: unknown }).message : undefined;
  return typeof m === 'string' && m !== '' ? m : fallback;
}
