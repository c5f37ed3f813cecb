import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pathOf, routeFromHash } from '../src/shell/routes';
import { startPoll, ToastTimer } from '../src/app/timers';
import { agentIds } from '../src/core/schemas';

describe('routeFromHash', () => {
  it.each([
    ['#/agents/claude-code', 'claude_code'],
    ['#/agents/claude-desktop', 'claude_desktop'],
    ['#/agents/deepseek-harness', 'deepseek_harness'],
    ['#/agents/codex', 'codex'],
    ['#/settings', 'settings'],
    ['#settings', 'settings'],
    ['#/home', 'home'],
    ['', 'home'],
    ['#', 'home'],
    ['#/agents/cursor', 'home'],
    ['#/agents/', 'home'],
    ['#//settings', 'home'],
    ['#/agents/claude_code', 'claude_code'],
  ])('%j opens %s', (hash, page) => {
    expect(routeFromHash(hash)).toBe(page);
  });

  it('reads back every path it writes', () => {
    for (const page of ['home', 'settings', ...agentIds] as const) expect(routeFromHash(`#${pathOf(page)}`)).toBe(page);
    expect(pathOf('deepseek_harness')).toBe('/agents/deepseek-harness');
  });
});

describe('timers', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  function poll(over: { hidden?: () => boolean } = {}) {
    const answers: Array<(v: unknown) => void> = [];
    const applied: unknown[] = [];
    let fire = () => {};
    const stop = startPoll({
      periodMs: 5_000,
      request: () => new Promise((resolve) => answers.push(resolve)),
      apply: (a) => applied.push(a),
      hidden: over.hidden ?? (() => false),
      listen: (tick) => {
        fire = tick;
        return () => (fire = () => {});
      },
    });
    return { answers, applied, stop, focus: () => fire() };
  }

  it('the poll asks first with its first tick and never twice at once', async () => {
    const p = poll();
    expect(p.answers).toHaveLength(0);
    vi.advanceTimersByTime(4_999);
    expect(p.answers).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(p.answers).toHaveLength(1);
    vi.advanceTimersByTime(5_000);
    p.focus();
    expect(p.answers).toHaveLength(1);
    p.answers[0]('first');
    await vi.advanceTimersByTimeAsync(0);
    expect(p.applied).toEqual(['first']);
    p.focus();
    expect(p.answers).toHaveLength(2);
    p.stop();
  });

  it('the poll skips while hidden', () => {
    let hidden = true;
    const p = poll({ hidden: () => hidden });
    vi.advanceTimersByTime(15_000);
    expect(p.answers).toHaveLength(0);
    hidden = false;
    p.focus();
    expect(p.answers).toHaveLength(1);
    p.stop();
  });

  it('an answer still out when the poll stops is dropped', async () => {
    const p = poll();
    vi.advanceTimersByTime(5_000);
    p.stop();
    p.answers[0]('late');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(p.applied).toEqual([]);
    expect(p.answers).toHaveLength(1);
  });

  it('a toast lasts five seconds; a different one restarts, the same one does not', () => {
    const cleared = vi.fn();
    const t = new ToastTimer(cleared);
    t.show('saved');
    vi.advanceTimersByTime(3_000);
    t.show('saved');
    vi.advanceTimersByTime(2_000);
    expect(cleared).toHaveBeenCalledTimes(1);
    t.show('one');
    vi.advanceTimersByTime(4_000);
    t.show('two');
    vi.advanceTimersByTime(4_999);
    expect(cleared).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(cleared).toHaveBeenCalledTimes(2);
  });
});
