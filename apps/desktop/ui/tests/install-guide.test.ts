import { describe, expect, it } from 'vitest';
import { agentIds } from '../src/core/schemas';
import { downloadSource, installCommand, npmPackages, suitsMachine } from '../src/updates/installSources';

const mac = { os: 'macos', arch: 'aarch64' };

describe('install guide sources', () => {
  it('marks Apple Silicon and universal entries on macOS aarch64, never Windows', () => {
    const marked = agentIds.flatMap((a) => (downloadSource(a)?.downloads ?? []).filter((d) => suitsMachine(d, mac)).map((d) => `${a}:${d.label}`));
    expect(marked).toEqual(
      [
        'codex:macOS · Apple Silicon',
        'claude_desktop:macOS · 通用',
        'opencode:macOS · Apple Silicon',
        'deepseek_harness:macOS · Apple Silicon',
        'workbuddy:macOS · Apple Silicon',
      ]
        .filter((m) => agentIds.includes(m.split(':')[0] as any))
        .sort((x, y) => agentIds.indexOf(x.split(':')[0] as any) - agentIds.indexOf(y.split(':')[0] as any)),
    );
    expect(suitsMachine({ label: '', os: 'windows', arch: 'x86_64', format: 'EXE' }, null)).toBe(false);
  });

  it('sections per agent', () => {
    expect(downloadSource('claude_code')).toBeNull();
    expect(npmPackages.claude_code).toBe('@anthropic-ai/claude-code');
    expect(npmPackages.claude_desktop).toBeUndefined();
    expect(npmPackages.workbuddy).toBeUndefined();
    expect(downloadSource('workbuddy')!.downloads.every((d) => d.workbuddyPlatform && !d.url)).toBe(true);
    expect(downloadSource('codex')!.downloads.map((d) => d.url!.replace(/^https:\/\/[^/]+/, ''))).toEqual([
      '/latest/mac-arm64',
      '/latest/mac-intel',
      '/latest/win-x64',
      '/latest/win-arm64',
    ]);
    expect(installCommand('@openai/codex', { npmMirror: 'https://mirror.test' } as any)).toBe(
      'npm install -g @openai/codex@latest --registry=https://mirror.test',
    );
  });
});
