// Shared pieces of the UI tests: the golden answers and a scriptable bridge.
import { readdirSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { loadBuildSettings, repoRoot } from '../build-settings';
import type { ShellBridge } from '../src/core/bridge';

export const goldenRequestId = '0b6f9f62-3c1e-4d5a-8f27-6f1c2e9d4a10';
export const contractDir = resolve(repoRoot, 'tests/contract');

// One golden file as parsed JSON, the build's origin put in.
export function golden(name: string): any {
  const text = readFileSync(resolve(contractDir, name), 'utf8').replaceAll('@RELAY_ORIGIN@', loadBuildSettings().relayOrigin);
  return JSON.parse(text);
}

export function goldenFiles(): string[] {
  return readdirSync(contractDir)
    .filter((f) => f.endsWith('.json'))
    .sort();
}

export interface Call {
  command: string;
  args: Record<string, any>;
}

// A bridge that records every call and answers from a script.
export function scriptedBridge(answer: (call: Call) => unknown): ShellBridge & { calls: Call[] } {
  const calls: Call[] = [];
  return {
    calls,
    async invoke(command, args) {
      const call = { command, args: structuredClone(args) };
      calls.push(call);
      return answer(call);
    },
    channel(receive) {
      return { receive };
    },
  };
}
