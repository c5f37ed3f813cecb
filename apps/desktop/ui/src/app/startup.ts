// Start-up's reads: the bootstrap, then (with scanOnStartup) the scan and the
// profiles side by side. main.tsx begins them before the first render, so the
// core answers while the page draws its first frame.
import type { CoreClient } from '../core/client';
import type { AgentProfile, Bootstrap } from '../core/schemas';
import { setLocale } from '../i18n/translate';
import { brandImages } from '../shell/brandImages';

export interface Startup {
  answer: Bootstrap;
  profiles: AgentProfile[];
}

// How long the first frame waits for start-up's reads before it shows the loading state.
export const firstFrameWaitMs = 300;

export type Settled<T> = { ok: true; value: T } | { ok: false; error: unknown };

async function load(client: CoreClient): Promise<Startup> {
  const boot = await client.bootstrap();
  // The loading screen already speaks the user's language while the scan runs.
  setLocale(boot.settings.locale);
  if (!boot.settings.scanOnStartup) return { answer: boot, profiles: [] };
  const [agents, profiles] = await Promise.all([client.scan(), client.profiles()]);
  return { answer: { ...boot, agents }, profiles };
}

// Settled, never rejected: nobody listens until the shell mounts.
export function startLoading(client: CoreClient): Promise<Settled<Startup>> {
  return load(client).then(
    (value) => ({ ok: true, value }),
    (error: unknown) => ({ ok: false, error }),
  );
}

// The marks fetched and decoded beside start-up's reads, so the cards'
// first frame has them; settles when all are decoded or failed.
export function preloadBrandImages(): Promise<void> {
  const decoded = [...new Set(Object.values(brandImages))].map((src) => {
    const img = new Image();
    img.src = src;
    return img.decode().catch(() => undefined);
  });
  return Promise.all(decoded).then(() => undefined);
}
