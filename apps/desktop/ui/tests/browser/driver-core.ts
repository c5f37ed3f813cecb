// The core itself behind the page: the command layer's headless driver in
// serve mode, one JSON line per call on its input, one event per line on its
// output. Calls carry the window label "main", as the shell's calls do.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { createInterface } from 'node:readline';
import type { Core } from './mock-core';

interface Pending {
  resolve(answer: unknown): void;
  reject(e: Error): void;
  progress(raw: unknown): void;
}

export class DriverCore implements Core {
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly pending = new Map<string, Pending>();
  private nextId = 0;
  readonly ready: Promise<void>;
  readonly stderr: string[] = [];

  constructor(binary: string, options: string[]) {
    this.child = spawn(binary, [...options, '--serve'], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stderr.on('data', (d) => this.stderr.push(String(d)));
    let started: () => void;
    let failed: (e: Error) => void;
    this.ready = new Promise((res, rej) => {
      started = res;
      failed = rej;
    });
    this.child.on('exit', (code) => {
      const e = new Error(`driver exited with ${code}: ${this.stderr.join('')}`);
      failed(e);
      for (const p of this.pending.values()) p.reject(e);
      this.pending.clear();
    });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const event = JSON.parse(line);
      if (event.event === 'ready') return started();
      const call = this.pending.get(event.id);
      if (!call) return;
      if (event.event === 'progress') return call.progress({ index: event.seq, message: event.message });
      this.pending.delete(event.id);
      if (event.event === 'answer') call.resolve(event.answer);
      else call.reject(new Error(`${event.event}: ${event.reason ?? ''}`));
    });
  }

  async invoke(command: string, args: any, progress: (raw: unknown) => void): Promise<unknown> {
    await this.ready;
    const id = String(this.nextId++);
    // The progress channel travels as the shell writes it; its messages come
    // back as progress events of this call.
    const sent = args.onProgress === undefined ? args : { ...args, onProgress: { __ortaviChannel: 1 } };
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, progress });
      this.child.stdin.write(`${JSON.stringify({ id, label: 'main', cmd: command, args: sent })}\n`);
    });
  }

  async close(): Promise<void> {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((res) => this.child.once('exit', res));
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10_000);
    await exited;
    clearTimeout(timer);
  }
}
