// Runs the built page in Debian's chromium. The init
// script plays the desktop shell: it sets the marker and forwards every
// `invoke` to a core in this process (the mock or the headless driver).
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { contentSecurityPolicy } from '../../build-settings';
import type { Core } from './mock-core';
import { serveDist, trapServer, type StaticServer } from './static-server';

export const chromiumPath = process.env.ORTAVI_CHROMIUM ?? '/usr/bin/chromium';
// The recorder of `window.__ortaviStates`, shared with the real window's tests.
const recordStates = fileURLToPath(new URL('./record-states.js', import.meta.url));
export const distDir = resolve(process.env.ORTAVI_UI_DIST ?? fileURLToPath(new URL('../../dist', import.meta.url)));

const chromiumArgs = [
  '--no-sandbox', // tests run as root
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Runs in the page before its own scripts.
function shellScript(desktop: boolean) {
  const w = window as any;
  const receivers = new Map<number, (raw: unknown) => void>();
  let nextChannel = 0;
  w.__ortaviRigDeliver = (id: number, raw: unknown) => receivers.get(id)?.(raw);
  if (desktop) {
    w.__ORTAVI_DESKTOP__ = true;
    w.__ORTAVI_BRIDGE__ = {
      invoke: (command: string, args: Record<string, unknown>) => {
        w.__ortaviFirstCallMs ??= performance.now();
        return w.__ortaviRigInvoke(command, JSON.stringify(args)).then(JSON.parse);
      },
      channel: (receive: (raw: unknown) => void) => {
        const id = nextChannel++;
        receivers.set(id, receive);
        return { channel: id };
      },
    };
  }
  // When the first answer reaches the screen, measured from navigation start.
  const seen = new MutationObserver(() => {
    if (document.querySelector('[data-testid=workspace], [role=alert]')) {
      w.__ortaviFirstAnswerMs = performance.now();
      seen.disconnect();
    }
  });
  seen.observe(document, { childList: true, subtree: true });
  w.__ortaviViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => w.__ortaviViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
}

export interface Rig {
  page: Page;
  server: StaticServer;
  trap: StaticServer;
  open(): Promise<void>;
  close(): Promise<void>;
}

// One browser per test file; playwright gives it a fresh throw-away profile
// (its own --user-data-dir), and every rig gets a fresh context in it.
export function launchBrowser(): Promise<Browser> {
  if (!existsSync(chromiumPath)) throw new Error(`no chromium at ${chromiumPath}`);
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });
}

export async function startRig(browser: Browser, core: Core | null): Promise<Rig> {
  if (!existsSync(join(distDir, 'index.html'))) throw new Error(`no built page in ${distDir}: run npm run build first`);
  const server = await serveDist(distDir, contentSecurityPolicy);
  const trap = await trapServer();
  let context: BrowserContext | undefined;
  try {
    context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC' });
    const page = await context.newPage();
    if (core) {
      await page.exposeFunction('__ortaviRigInvoke', async (command: string, argsText: string) => {
        const args = JSON.parse(argsText);
        const channel = args.onProgress?.channel;
        const progress = (raw: unknown) => {
          void page.evaluate(([id, r]) => (window as any).__ortaviRigDeliver(id, r), [channel, raw] as const);
        };
        return JSON.stringify(await core.invoke(command, args, progress));
      });
    }
    await page.addInitScript(shellScript, core !== null);
    await page.addInitScript({ path: recordStates });
    const ctx = context;
    return {
      page,
      server,
      trap,
      open: async () => {
        await page.goto(`${server.origin}/index.html`);
      },
      close: async () => {
        await ctx.close();
        await core?.close();
        await server.close();
        await trap.close();
      },
    };
  } catch (e) {
    await context?.close();
    await server.close();
    await trap.close();
    throw e;
  }
}

// One browser for the calling test file and at most one rig at a time, closed
// after each test.
export function rigPerTest() {
  let browser: Browser | undefined;
  let current: Rig | undefined;
  const close = async () => {
    const r = current;
    current = undefined;
    await r?.close();
  };
  beforeAll(async () => {
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(close);
  return {
    start: async (core: Core | null): Promise<Rig> => {
      current = await startRig(browser!, core);
      return current;
    },
    close,
  };
}

// The page's time stands still from its first script on; only the test moves
// it (page.clock.runFor), so no outcome hangs on how fast the machine is.
export async function freezeTime(page: Page) {
  await pausedClock(page, 1_000);
}

// Installs the page clock and pauses it `ahead` ms past where it stands. An
// installed clock runs on in real time until paused: on a slow machine it
// may be past the planned pause when that call arrives, and is then paused
// ahead of where it is.
export async function pausedClock(page: Page, ahead: number) {
  const start = new Date('2026-12-16T08:00:00Z');
  await page.clock.install({ time: start });
  let at = start.getTime() + ahead;
  for (;;) {
    try {
      await page.clock.pauseAt(at);
      return;
    } catch (error) {
      if (!String(error).includes('fast-forward to the past')) throw error;
      at = (await page.evaluate(() => Date.now())) + ahead;
    }
  }
}

// Milliseconds from navigation start to the first answer on screen, and to
// the first call into the core.
export async function firstAnswerMs(r: Rig): Promise<string> {
  await r.page.waitForFunction(() => (window as any).__ortaviFirstAnswerMs !== undefined);
  const [shown, called] = await r.page.evaluate(() => [(window as any).__ortaviFirstAnswerMs, (window as any).__ortaviFirstCallMs] as number[]);
  return `${shown.toFixed(1)} ms (first call at ${called.toFixed(1)} ms)`;
}
