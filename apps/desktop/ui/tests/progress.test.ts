import { describe, expect, it } from 'vitest';
import { CoreClient } from '../src/core/client';
import type { ShellBridge } from '../src/core/bridge';
import type { UpdateProgress } from '../src/core/schemas';
import { golden, goldenRequestId } from './helpers';

// A bridge whose install command plays `sends` on the channel (in the given
// delivery order) before it answers.
function installBridge(sends: unknown[]) {
  let receive: (raw: unknown) => void = () => {};
  const bridge: ShellBridge & { args?: Record<string, unknown> } = {
    channel(r) {
      receive = r;
      return { token: 'channel-1' };
    },
    async invoke(_command, args) {
      bridge.args = args;
      for (const raw of sends) receive(raw);
      return golden('no_result.json');
    },
  };
  return bridge;
}

const d = (downloaded: number, total: number | null = 100): UpdateProgress => ({ stage: 'downloading', downloaded, total });
const installing: UpdateProgress = { stage: 'installing', downloaded: 0, total: null };

async function install(sends: unknown[]) {
  const bridge = installBridge(sends);
  const seen: UpdateProgress[] = [];
  await new CoreClient({ mode: 'desktop', bridge, newRequestId: () => goldenRequestId }).installAppUpdate('0.1.4', (p) => seen.push(p));
  return { seen, bridge };
}

describe('install progress', () => {
  it('hands the channel over as onProgress beside the request', async () => {
    const { bridge } = await install([]);
    expect(bridge.args).toEqual({ request: { requestId: goldenRequestId, payload: { version: '0.1.4' } }, onProgress: { token: 'channel-1' } });
  });

  it.each<[string, unknown[], UpdateProgress[]]>([
    [
      'in order',
      [
        { index: 0, message: d(0, null) },
        { index: 1, message: d(50) },
        { index: 2, message: installing },
      ],
      [d(0, null), d(50), installing],
    ],
    [
      'reordered by index',
      [
        { index: 2, message: installing },
        { index: 0, message: d(0) },
        { index: 1, message: d(50) },
      ],
      [d(0), d(50), installing],
    ],
    [
      'held back until the gap fills',
      [
        { index: 1, message: d(50) },
        { index: 3, message: installing },
        { index: 0, message: d(0) },
        { index: 2, message: d(100) },
      ],
      [d(0), d(50), d(100), installing],
    ],
    ['as JSON text', [{ index: 0, message: JSON.stringify(golden('update_progress.json')) }], [golden('update_progress.json')]],
    [
      'an invalid message dropped, the next not held back',
      [
        { index: 0, message: { stage: 'paused', downloaded: 1, total: null } },
        { index: 1, message: d(5) },
      ],
      [d(5)],
    ],
    [
      'a negative or missing count dropped',
      [
        { index: 0, message: { stage: 'downloading', downloaded: -1, total: null } },
        { index: 1, message: { stage: 'installing', total: null } },
        { index: 2, message: installing },
      ],
      [installing],
    ],
    [
      'duplicates and bad indices dropped',
      [
        { index: 0, message: d(1) },
        { index: 0, message: d(2) },
        { index: -1, message: d(3) },
        { index: 1.5, message: d(4) },
        { message: d(5) },
        'x',
        null,
        { index: 1, message: d(6) },
      ],
      [d(1), d(6)],
    ],
    ['unknown keys dropped from a message', [{ index: 0, message: { ...installing, extra: true } }], [installing]],
  ])('%s', async (_what, sends, expected) => {
    expect((await install(sends)).seen).toEqual(expected);
  });

  it('a message that never gets its predecessor is never shown', async () => {
    expect((await install([{ index: 1, message: d(1) }])).seen).toEqual([]);
  });
});
