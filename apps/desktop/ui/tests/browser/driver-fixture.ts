// The headless driver on a fixture home with fake agent CLIs, behind the
// page; ORTAVI_DESKTOP_DRIVER names the driver (scripts/test sets it when the
// driver is built).
import { randomUUID } from 'node:crypto';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach } from 'vitest';
import { loadBuildSettings } from '../../build-settings';
import { DriverCore } from './driver-core';
import type { Core } from './mock-core';
import { rigPerTest, type Rig } from './rig';
import { held } from './workspace';

export const driver = process.env.ORTAVI_DESKTOP_DRIVER;
export const relayOrigin = loadBuildSettings().relayOrigin;

// Claude Code's own settings, written the way a person might: the switch
// back must return exactly these bytes.
export const originalSettings =
  '{\n    "model": "claude-opus-4",\n    "permissions": { "allow": ["Bash(ls:*)"] },\n    "env": { "DISABLE_TELEMETRY": "1" }\n}\n';

export interface Fixture {
  root: string;
  settingsPath: string;
  args: string[];
}

async function fixtureHome(): Promise<Fixture> {
  const root = await mkdtemp(join(tmpdir(), 'ortavi-ui-driver-'));
  const home = join(root, 'home');
  const bin = join(home, 'bin');
  await mkdir(bin, { recursive: true });
  await mkdir(join(home, '.claude'));
  const cli = async (name: string, version: string) => {
    await writeFile(join(bin, name), `#!/bin/sh\necho '${version}'\n`);
    await chmod(join(bin, name), 0o755);
  };
  await cli('claude', '2.1.0 (Claude Code)');
  await cli('codex', 'codex-cli 0.50.0');
  const settingsPath = join(home, '.claude', 'settings.json');
  await writeFile(settingsPath, originalSettings);
  return {
    root,
    settingsPath,
    args: ['--home', home, '--data', join(root, 'data'), '--path', bin, '--keychain', 'fake', '--relay-origin', relayOrigin],
  };
}

// Between the page and the driver: records the calls and can hold back the
// answers of one command after the core has given them.
export class HoldingCore implements Core {
  readonly calls: { command: string; payload: any }[] = [];
  readonly answered: string[] = [];
  private readonly holds = new Map<string, Promise<void>>();

  constructor(readonly inner: DriverCore) {}

  hold(command: string): () => void {
    const h = held();
    this.holds.set(command, h.promise);
    return () => {
      this.holds.delete(command);
      h.release();
    };
  }

  async invoke(command: string, args: any, progress: (raw: unknown) => void): Promise<unknown> {
    this.calls.push({ command, payload: args.request?.payload });
    const answer = await this.inner.invoke(command, args, progress);
    this.answered.push(command);
    await this.holds.get(command);
    return answer;
  }

  close(): Promise<void> {
    return this.inner.close();
  }
}

// One call straight into the driver, bypassing the page.
export async function direct(core: DriverCore, command: string, payload: unknown): Promise<any> {
  const answer: any = await core.invoke(command, { request: { requestId: randomUUID(), payload } }, () => {});
  if (!answer.ok) throw new Error(`${command}: ${JSON.stringify(answer.error)}`);
  return answer.data;
}

// One browser per test file; each test gets a fresh fixture home and driver.
export function driverPages() {
  const rigs = rigPerTest();
  let fixture: Fixture | undefined;
  afterEach(async () => {
    await rigs.close();
    if (fixture) await rm(fixture.root, { recursive: true, force: true });
    fixture = undefined;
  });

  // Settings given are stored through the driver before the page opens.
  const start = async (settings?: Record<string, unknown>): Promise<{ core: HoldingCore; rig: Rig; fixture: Fixture }> => {
    fixture = await fixtureHome();
    const inner = new DriverCore(driver!, fixture.args);
    if (settings) {
      const boot = await direct(inner, 'app_bootstrap', {});
      await direct(inner, 'settings_update', { expectedRevision: boot.settings.revision, patch: settings });
    }
    const core = new HoldingCore(inner);
    return { core, rig: await rigs.start(core), fixture };
  };

  const goto = async (rig: Rig, hash = '') => {
    await rig.page.goto(`${rig.server.origin}/index.html${hash}`);
    await rig.page.getByTestId('workspace').waitFor();
  };

  return { start, goto };
}
