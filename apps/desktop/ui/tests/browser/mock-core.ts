// A scriptable stand-in for the core: answers each command from a handler,
// by default with the golden answer for that command and the request's id.
import { golden } from '../helpers';

export interface CoreCall {
  command: string;
  args: any;
}

export type Handler = (call: CoreCall, progress: (raw: unknown) => void) => unknown | Promise<unknown>;

export interface Core {
  invoke(command: string, args: any, progress: (raw: unknown) => void): Promise<unknown>;
  close(): Promise<void>;
}

const defaults: Record<string, string> = {
  app_bootstrap: 'app_bootstrap.json',
  site_get_status: 'site_status.json',
  agents_scan: 'agents_scan.json',
  profiles_get: 'profiles_get.json',
  settings_update: 'settings_update.json',
  agent_probe_version: 'agent_probe_version.json',
  profile_switch: 'agent_profile.json',
  app_check_update: 'app_check_update_current.json',
};

// The golden answer of a file, echoing `requestId`.
export function answerFrom(file: string, requestId: string, change?: (data: any) => void): unknown {
  const answer = golden(file);
  answer.requestId = requestId;
  change?.(answer.data);
  return answer;
}

export class MockCore implements Core {
  readonly calls: CoreCall[] = [];
  private readonly handlers = new Map<string, Handler>();

  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  async invoke(command: string, args: any, progress: (raw: unknown) => void): Promise<unknown> {
    const call = { command, args };
    this.calls.push(call);
    const handler = this.handlers.get(command);
    if (handler) return handler(call, progress);
    const file = defaults[command];
    if (!file) throw new Error(`unhandled command ${command}`);
    return answerFrom(file, args.request.requestId);
  }

  async close(): Promise<void> {}
}
