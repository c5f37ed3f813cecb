// The application update watcher apart from React: one check or install at a
// time, automatic checks at once, every 30 minutes and on focus, never while
// the page is hidden.
import type { AppUpdate, UpdateProgress } from '../core/schemas';
import { errorText } from '../core/errors';

export const checkPeriodMs = 1_800_000;
const checkFailed = '更新检查失败，请重试。';

export interface WatcherState {
  report: AppUpdate | null;
  busy: '' | 'check' | 'install';
  error: string;
  progress: UpdateProgress | null;
}

export interface WatcherDeps {
  checkAppUpdate(): Promise<AppUpdate>;
  installAppUpdate(version: string, onProgress: (p: UpdateProgress) => void): Promise<void>;
  desktop: boolean;
  now(): number;
  hidden(): boolean;
}

export const idleState: WatcherState = { report: null, busy: '', error: '', progress: null };

export class WatcherCore {
  private state: WatcherState = idleState;
  private inFlight = false;
  private lastCheckAt = 0;
  private mounted = true;

  constructor(
    private readonly deps: WatcherDeps,
    private readonly publish: (s: WatcherState) => void,
  ) {}

  current(): WatcherState {
    return this.state;
  }

  private set(patch: Partial<WatcherState>): void {
    if (!this.mounted) return;
    this.state = { ...this.state, ...patch };
    this.publish(this.state);
  }

  mount(): void {
    this.mounted = true;
  }

  unmount(): void {
    this.mounted = false;
  }

  async check(): Promise<void> {
    if (this.inFlight || !this.deps.desktop) return;
    this.inFlight = true;
    this.lastCheckAt = this.deps.now();
    this.set({ busy: 'check', error: '', report: null });
    try {
      this.set({ report: await this.deps.checkAppUpdate() });
    } catch (e) {
      this.set({ error: errorText(e, checkFailed) });
    } finally {
      this.inFlight = false;
      this.set({ busy: '' });
    }
  }

  // One automatic tick: checks only when due and the page is visible.
  tick(): void {
    if (this.deps.hidden()) return;
    if (this.lastCheckAt !== 0 && this.deps.now() - this.lastCheckAt < checkPeriodMs) return;
    void this.check();
  }

  async install(): Promise<void> {
    const r = this.state.report;
    if (this.inFlight || !r || r.status !== 'available' || !r.version) return;
    this.inFlight = true;
    this.set({ busy: 'install', error: '', progress: null });
    try {
      await this.deps.installAppUpdate(r.version, (p) => this.set({ progress: p }));
    } catch (e) {
      this.set({ error: errorText(e, checkFailed) });
    } finally {
      this.inFlight = false;
      this.set({ busy: '', progress: null });
    }
  }
}

// The percentage of a download, or null when its size is unknown.
export function downloadPercent(p: UpdateProgress | null): number | null {
  if (!p || p.total === null || p.total === undefined || p.total === 0) return null;
  return Math.min(100, Math.round((p.downloaded / p.total) * 100));
}
