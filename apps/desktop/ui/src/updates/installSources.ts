// Where the install guide sends the user. The hosts are settings of the
// interface; the paths are fixed.
import type { WorkbuddyPlatform } from '../core/client';
import type { AgentId } from '../core/schemas';

export interface InstallHosts {
  codexMirror: string;
  claudeMirror: string;
  codexMirrorSource: string;
  claudeMirrorSource: string;
  opencodeSite: string;
  opencodeDownload: string;
  deepseekSite: string;
  deepseekDownload: string;
  workbuddySite: string;
  npmMirror: string;
}

export const installHosts: InstallHosts = {
  codexMirror: 'https://codex.agentsmirror.com',
  claudeMirror: 'https://claude.agentsmirror.com',
  codexMirrorSource: 'https://github.com/agentsmirror/codex-mirror',
  claudeMirrorSource: 'https://github.com/agentsmirror/claude-mirror',
  opencodeSite: 'https://opencode.ai',
  opencodeDownload: 'https://download.opencode.ai',
  deepseekSite: 'https://www.deepseek.com',
  deepseekDownload: 'https://download.deepseek.com',
  workbuddySite: 'https://www.codebuddy.cn/work/',
  npmMirror: 'https://registry.npmmirror.com',
};

export interface Download {
  label: string;
  os: 'macos' | 'windows';
  arch: 'aarch64' | 'x86_64' | 'universal';
  format: 'DMG' | 'MSIX' | 'EXE';
  url?: string;
  workbuddyPlatform?: WorkbuddyPlatform;
}

export interface DownloadSource {
  title: string;
  description: string;
  sourcePage: string;
  checksums?: string;
  downloads: Download[];
}

const winMac = (host: string, mac: Download[]): Download[] => [
  ...mac,
  { label: 'Windows · x64', os: 'windows', arch: 'x86_64', format: 'MSIX', url: `${host}/latest/win-x64` },
  { label: 'Windows · ARM64', os: 'windows', arch: 'aarch64', format: 'MSIX', url: `${host}/latest/win-arm64` },
];

export function downloadSource(agent: AgentId, h: InstallHosts = installHosts): DownloadSource | null {
  const oc = `${h.opencodeDownload}/update/api/latest/desktop/opencode/opencode-desktop-`;
  switch (agent) {
    case 'codex':
      return {
        title: '国内加速 · 社区镜像',
        description: 'AgentsMirror 提供官方安装包镜像，适合国内网络；也可使用官方入口。',
        sourcePage: h.codexMirrorSource,
        checksums: `${h.codexMirror}/latest/checksums`,
        downloads: winMac(h.codexMirror, [
          { label: 'macOS · Apple Silicon', os: 'macos', arch: 'aarch64', format: 'DMG', url: `${h.codexMirror}/latest/mac-arm64` },
          { label: 'macOS · Intel', os: 'macos', arch: 'x86_64', format: 'DMG', url: `${h.codexMirror}/latest/mac-intel` },
        ]),
      };
    case 'claude_desktop':
      return {
        title: '国内加速 · 社区镜像',
        description: 'AgentsMirror 提供官方安装包镜像。Windows 使用完整 MSIX 安装包，macOS 使用通用 DMG。',
        sourcePage: h.claudeMirrorSource,
        checksums: `${h.claudeMirror}/latest/checksums`,
        downloads: winMac(h.claudeMirror, [{ label: 'macOS · 通用', os: 'macos', arch: 'universal', format: 'DMG', url: `${h.claudeMirror}/latest/mac` }]),
      };
    case 'opencode':
      return {
        title: '桌面安装包 · 官方直连',
        description: '暂未找到可核验的国内桌面镜像，以下使用 OpenCode 官方下载服务。',
        sourcePage: `${h.opencodeSite}/product`,
        downloads: [
          { label: 'macOS · Apple Silicon', os: 'macos', arch: 'aarch64', format: 'DMG', url: `${oc}mac-arm64.dmg` },
          { label: 'macOS · Intel', os: 'macos', arch: 'x86_64', format: 'DMG', url: `${oc}mac-x64.dmg` },
          { label: 'Windows · x64', os: 'windows', arch: 'x86_64', format: 'EXE', url: `${oc}win-x64.exe` },
          { label: 'Windows · ARM64', os: 'windows', arch: 'aarch64', format: 'EXE', url: `${oc}win-arm64.exe` },
        ],
      };
    case 'deepseek_harness':
      return {
        title: '国内官方桌面下载',
        description: '从 DeepSeek 官方国内下载服务获取桌面安装包。目前提供 macOS Apple Silicon 和 Windows x64。',
        sourcePage: `${h.deepseekSite}/download/`,
        downloads: [
          { label: 'macOS · Apple Silicon', os: 'macos', arch: 'aarch64', format: 'DMG', url: `${h.deepseekDownload}/desktop/dsh-latest-macos-arm64.dmg` },
          { label: 'Windows · x64', os: 'windows', arch: 'x86_64', format: 'EXE', url: `${h.deepseekDownload}/desktop/dsh-latest-windows-x64.exe` },
        ],
      };
    case 'workbuddy':
      return {
        title: '国内官方桌面下载',
        description: '点击后获取 WorkBuddy 国内官网的最新安装包，由浏览器下载。',
        sourcePage: h.workbuddySite,
        downloads: [
          { label: 'macOS · Apple Silicon', os: 'macos', arch: 'aarch64', format: 'DMG', workbuddyPlatform: 'mac-arm64' },
          { label: 'macOS · Intel', os: 'macos', arch: 'x86_64', format: 'DMG', workbuddyPlatform: 'mac-x64' },
          { label: 'Windows · x64', os: 'windows', arch: 'x86_64', format: 'EXE', workbuddyPlatform: 'win-x64' },
        ],
      };
    default:
      return null;
  }
}

export const npmPackages: Partial<Record<AgentId, string>> = {
  codex: '@openai/codex',
  claude_code: '@anthropic-ai/claude-code',
  opencode: '@opencode/cli',
  deepseek_harness: '@deepseek-ai/dsh',
};

export function installCommand(pkg: string, h: InstallHosts = installHosts): string {
  return `npm install -g ${pkg}@latest --registry=${h.npmMirror}`;
}

export function suitsMachine(d: Download, env: { os: string; arch: string } | null | undefined): boolean {
  return !!env && d.os === env.os && (d.arch === 'universal' || d.arch === env.arch);
}
