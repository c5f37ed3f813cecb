// The workspace page against a mock core whose settings change as asked, and
// the ways the browser tests open it.
import { answerFrom, MockCore } from './mock-core';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { freezeTime, rigPerTest, type Rig } from './rig';

export interface WorkspaceOptions {
  locale?: 'en' | 'zh-CN';
  rememberPage?: boolean;
  lastRoute?: string;
}

// Pictures to look at, not baselines.
export const shotsDir = resolve(process.env.ORTAVI_UI_SHOTS ?? fileURLToPath(new URL('../../../../../build/ui-screenshots', import.meta.url)));

// A core whose settings change as asked, one revision up per change.
export function workspaceCore(o: WorkspaceOptions = {}) {
  const core = new MockCore();
  let settings: any;
  core.on('app_bootstrap', (call) =>
    answerFrom('app_bootstrap.json', call.args.request.requestId, (data) => {
      data.settings.locale = o.locale ?? 'en';
      data.settings.rememberPage = o.rememberPage ?? false;
      data.settings.lastRoute = o.lastRoute ?? '';
      settings = data.settings;
    }),
  );
  core.on('settings_update', (call) => {
    const { expectedRevision, patch } = call.args.request.payload;
    if (expectedRevision !== settings.revision) {
      return {
        ok: false,
        requestId: call.args.request.requestId,
        error: { code: 'REVISION_CONFLICT', message: '设置已更新，请重新读取后再试。', retryable: true },
      };
    }
    settings = { ...settings, ...patch, revision: settings.revision + 1 };
    return { ok: true, requestId: call.args.request.requestId, data: settings };
  });
  return core;
}

export const count = (core: MockCore, command: string) => core.calls.filter((c) => c.command === command).length;
export const payloadsOf = (core: MockCore, command: string) => core.calls.filter((c) => c.command === command).map((c) => c.args.request.payload);

// Resolves once the page has run the tasks it had queued, a few rounds deep:
// React's scheduler posts its work (effects included) as messages, which a
// paused page clock does not hold. No wall-clock wait.
export async function drainTasks(page: Page, rounds = 3) {
  for (let i = 0; i < rounds; i++) {
    await page.evaluate(
      () =>
        new Promise<void>((done) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => done();
          channel.port2.postMessage(null);
        }),
    );
  }
}

// A promise the test settles when it likes.
export function held<T = void>() {
  let release!: (value: T) => void;
  const promise = new Promise<T>((r) => (release = r));
  return { promise, release };
}

// One browser per test file, one rig per test.
export function workspacePages() {
  const rigs = rigPerTest();
  let rig: Rig | undefined;

  const open = async (core: MockCore, hash = '', before?: (page: Page) => Promise<unknown>) => {
    rig = await rigs.start(core);
    await before?.(rig.page);
    await rig.page.goto(`${rig.server.origin}/index.html${hash}`);
    await rig.page.getByTestId('workspace').waitFor();
    return rig.page;
  };

  // Time stands still except when the test moves it, and the window's own
  // focus (which comes when the browser likes) is held back unless the test
  // sends it.
  const openFrozen = async (core: MockCore, hash: string) => {
    rig = await rigs.start(core);
    const { page } = rig;
    await freezeTime(page);
    await page.addInitScript(() => {
      window.addEventListener(
        'focus',
        (e) => {
          if (!(window as any).__testFocus) e.stopImmediatePropagation();
        },
        true,
      );
    });
    await page.goto(`${rig.server.origin}/index.html${hash}`);
    await page.getByTestId('workspace').waitFor();
    return page;
  };

  return { rigs, open, openFrozen, current: () => rig! };
}
