// What the page needs of the desktop shell. The shell sets a truthy marker on
// the page's global object and provides the bridge beside it:
//
//   window.__ORTAVI_DESKTOP__  truthy inside the shell
//   window.__ORTAVI_BRIDGE__   { invoke, channel }
//
// `invoke(command, args)` calls one command with its JSON argument object and
// resolves with the answer envelope (a JSON value, or its JSON text); it
// rejects when the call cannot be made or the shell refuses the argument.
// `channel(receive)` opens a one-way channel and returns the token to place in
// the arguments; the shell calls `receive({index, message})` for each message,
// `index` counting 0, 1, 2, ... in send order (delivery may be out of order).

export interface ShellBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  channel(receive: (raw: unknown) => void): unknown;
}

export interface ShellGlobal {
  __ORTAVI_DESKTOP__?: unknown;
  __ORTAVI_BRIDGE__?: ShellBridge;
}

export type ClientMode = 'desktop' | 'browser';

export function detectMode(global: ShellGlobal = globalThis as ShellGlobal): ClientMode {
  return global.__ORTAVI_DESKTOP__ ? 'desktop' : 'browser';
}

export function shellBridge(global: ShellGlobal = globalThis as ShellGlobal): ShellBridge | undefined {
  return global.__ORTAVI_BRIDGE__;
}
