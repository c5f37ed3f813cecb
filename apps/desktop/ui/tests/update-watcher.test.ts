import { describe, expect, it } from 'vitest';
import type { AppUpdate, UpdateProgress } from '../src/core/schemas';
import { checkPeriodMs, downloadPercent, WatcherCore, type WatcherState } from '../src/updates/watcherCore';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

function rig(available: AppUpdate = { status: 'available', version: '1.2.0', notes: null }) {
  const clock = { t: 1_000_000, hidden: false };
  let checks = 0;
  let pending = deferred<AppUpdate>();
  let install = deferred<void>();
  let onProgress: (p: UpdateProgress) => void = () => {};
  const states: WatcherState[] = [];
  const core = new WatcherCore(
    {
      checkAppUpdate: () => {
        checks++;
        return pending.promise;
      },
      installAppUpdate: (_v, p) => {
        onProgress = p;
        return install.promise;
      },
      desktop: true,
      now: () => clock.t,
      hidden: () => clock.hidden,
    },
    (s) => states.push(s),
  );
  const finish = async (answer: AppUpdate = available) => {
    pending.resolve(answer);
    await pending.promise;
    await Promise.resolve();
    pending = deferred<AppUpdate>();
  };
  const fail = (e: unknown) => pending.reject(e);
  return {
    clock,
    core,
    states,
    checks: () => checks,
    finish,
    fail,
    install: () => install,
    progress: (p: UpdateProgress) => onProgress(p),
    resetInstall: () => (install = deferred<void>()),
  };
}

describe('update watcher', () => {
  it('checks at once, then only once the period has passed', async () => {
    const r = rig();
    r.core.tick();
    expect(r.checks()).toBe(1);
    r.core.tick(); // one in flight
    expect(r.checks()).toBe(1);
    await r.finish();
    r.clock.t += checkPeriodMs - 1;
    r.core.tick(); // a focus just before the period
    expect(r.checks()).toBe(1);
    r.clock.t += 1;
    r.core.tick();
    expect(r.checks()).toBe(2);
  });

  it('never checks while hidden, and checks at the first visible tick after', async () => {
    const r = rig();
    r.clock.hidden = true;
    r.core.tick();
    expect(r.checks()).toBe(0);
    r.clock.hidden = false;
    r.core.tick();
    expect(r.checks()).toBe(1);
  });

  it('a manual check counts as the last check', async () => {
    const r = rig();
    void r.core.check();
    await r.finish();
    r.clock.t += 10;
    r.core.tick();
    expect(r.checks()).toBe(1);
  });

  it('no check during an install; a failed install keeps the report and reports', async () => {
    const r = rig();
    void r.core.check();
    await r.finish();
    const done = r.core.install();
    expect(r.core.current().busy).toBe('install');
    r.clock.t += checkPeriodMs;
    r.core.tick();
    void r.core.check();
    expect(r.checks()).toBe(1);
    r.progress({ stage: 'downloading', downloaded: 5, total: 10 });
    expect(r.core.current().progress).toEqual({ stage: 'downloading', downloaded: 5, total: 10 });
    r.install().reject({ message: '更新包签名无效。' });
    await done;
    expect(r.core.current()).toMatchObject({ busy: '', progress: null, error: '更新包签名无效。', report: { status: 'available' } });
    r.core.tick(); // due since the install began
    expect(r.checks()).toBe(2);
  });

  it('a failed check without a message reads the retry sentence', async () => {
    const r = rig();
    const p = r.core.check();
    expect(r.core.current()).toMatchObject({ busy: 'check', report: null });
    r.fail({});
    await p;
    expect(r.core.current()).toMatchObject({ busy: '', error: '更新检查失败，请重试。', report: null });
  });

  it('install does nothing without an available version', async () => {
    const r = rig();
    void r.core.check();
    await r.finish({ status: 'current', version: null, notes: null });
    await r.core.install();
    expect(r.core.current().busy).toBe('');
  });

  it.each([
    [null, null],
    [{ stage: 'downloading', downloaded: 5, total: null }, null],
    [{ stage: 'downloading', downloaded: 5, total: 0 }, null],
    [{ stage: 'downloading', downloaded: 1, total: 3 }, 33],
    [{ stage: 'downloading', downloaded: 12, total: 10 }, 100],
    [{ stage: 'installing', downloaded: 10, total: 10 }, 100],
  ] as const)('progress %j is %s percent', (p, want) => {
    expect(downloadPercent(p as UpdateProgress | null)).toBe(want);
  });
});
