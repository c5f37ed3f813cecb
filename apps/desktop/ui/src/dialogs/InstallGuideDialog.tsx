// How to install one agent: desktop installers, the npm command through a
// registry mirror, and the official page.
import { Check, Copy, Download, ExternalLink } from 'lucide-react';
import { Fragment, useState } from 'react';
import { coreClient, type CoreClient } from '../core/client';
import { agentNames } from '../vocabulary';
import type { AgentId } from '../core/schemas';
import { errorText } from '../core/errors';
import { translate, translateMessage } from '../i18n/translate';
import { useLocale } from '../i18n/useLocale';
import {
  downloadSource,
  installCommand,
  installHosts,
  npmPackages,
  suitsMachine,
  type Download as Installer,
  type InstallHosts,
} from '../updates/installSources';
import { ModalDialog } from './ModalDialog';
import { useMounted } from './useMounted';

export interface InstallGuideDialogProps {
  agentId: AgentId;
  environment?: { os: string; arch: string } | null;
  onClose: () => void;
  client?: CoreClient;
  hosts?: InstallHosts;
  writeClipboard?: (text: string) => Promise<void>;
}

// The command's words, each unbreakable, joined by the blanks where a long
// command may wrap: never inside "--registry=…".
function commandWords(command: string) {
  return command.split(' ').map((w, i) => (
    <Fragment key={i}>
      {i > 0 && ' '}
      <span>{w}</span>
    </Fragment>
  ));
}

const systemClipboard = (text: string) => navigator.clipboard.writeText(text);

export function InstallGuideDialog({
  agentId,
  environment,
  onClose,
  client = coreClient,
  hosts = installHosts,
  writeClipboard = systemClipboard,
}: InstallGuideDialogProps) {
  useLocale();
  const mounted = useMounted();
  const [opening, setOpening] = useState('');
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState('');
  const source = downloadSource(agentId, hosts);
  const pkg = npmPackages[agentId];
  const command = pkg ? installCommand(pkg, hosts) : '';

  const fail = (e: unknown) => {
    if (mounted.current) setError(errorText(e));
  };
  const openLink = (url: string) => {
    setError('');
    client.openWebLink(url).catch(fail);
  };
  const openDownload = async (d: Installer) => {
    if (opening !== '') return;
    setError('');
    setOpening(d.label);
    try {
      // WorkBuddy's address is asked for at every press.
      const url = d.workbuddyPlatform ? await client.workbuddyDownloadUrl(d.workbuddyPlatform) : (d.url ?? '');
      await client.openWebLink(url);
    } catch (e) {
      fail(e);
    } finally {
      if (mounted.current) setOpening('');
    }
  };
  const copy = async () => {
    setError('');
    try {
      await writeClipboard(command);
      if (mounted.current) setCopied(true);
    } catch {
      if (mounted.current) setError('无法访问剪贴板，请选中文本复制。');
    }
  };

  return (
    <ModalDialog
      title={translate('{p0} 安装指南', { p0: agentNames[agentId] })}
      description={translate('选择安装方式，完成后回到这里重新检测。')}
      busy={opening !== ''}
      onClose={onClose}
    >
      <div className="modalbody">
        {source && (
          <section className="install-source">
            <h3>{translate(source.title)}</h3>
            <p className="help">{translate(source.description)}</p>
            <div className="installer-grid">
              {source.downloads.map((d) => {
                const mine = suitsMachine(d, environment);
                return (
                  <button
                    key={d.label + d.format}
                    type="button"
                    className={mine ? 'installer-download recommended' : 'installer-download'}
                    title={`${translate(d.label)} · ${d.format}`}
                    disabled={opening !== ''}
                    onClick={() => void openDownload(d)}
                  >
                    <Download size={16} aria-hidden="true" /> <span className="installer-label">{translate(d.label)}</span>{' '}
                    <small>
                      {d.format}
                      {mine ? ` · ${translate('适用于本机')}` : ''}
                    </small>
                  </button>
                );
              })}
            </div>
            {environment && environment.os !== 'unknown' && !source.downloads.some((d) => suitsMachine(d, environment)) && (
              <p className="help none-fits">{translate('以上安装包都不适用于本机（{p0} {p1}）。', { p0: environment.os, p1: environment.arch })}</p>
            )}
            {opening !== '' && (
              <p className="status" role="status">
                {translate('正在打开下载链接…')}
              </p>
            )}
            <div className="install-source-links">
              <button type="button" className="link" onClick={() => openLink(source.sourcePage)}>
                {translate('下载来源')} <ExternalLink size={13} aria-hidden="true" />
              </button>
              {source.checksums && (
                <button type="button" className="link" onClick={() => openLink(source.checksums!)}>
                  {translate('校验文件')} <ExternalLink size={13} aria-hidden="true" />
                </button>
              )}
            </div>
          </section>
        )}
        {pkg && (
          <section className="install-source">
            <h3>{translate('国内镜像 · CLI')}</h3>
            <p className="help">{translate('使用 npmmirror 安装官方 npm 包，仅本次命令使用镜像。需先安装 Node.js（含 npm）。')}</p>
            {agentId === 'deepseek_harness' && <p className="help">{translate('DeepSeek Harness CLI 需要 Node.js 24.9 或更新版本。')}</p>}
            {agentId === 'claude_code' && <p className="help">{translate('当前 Claude Code npm 包需要 Node.js 22 或更新版本。')}</p>}
            <pre className="install-command">{commandWords(command)}</pre>
            <button type="button" className="button" onClick={() => void copy()}>
              {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />} {translate(copied ? '已复制' : '复制安装命令')}
            </button>
            <p className="help">{translate('在终端或 PowerShell 中粘贴运行。镜像可能有同步延迟，部分依赖仍需访问官方服务。')}</p>
          </section>
        )}
        <section className="install-source">
          <h3>{translate('官方安装入口')}</h3>
          <button
            type="button"
            className="button primary"
            onClick={() => {
              setError('');
              client.openOfficial(agentId).catch(fail);
            }}
          >
            {translate('前往官方安装')} <ExternalLink size={13} aria-hidden="true" />
          </button>
        </section>
        {error !== '' && (
          <div className="inline-error" role="alert">
            {translateMessage(error)}
          </div>
        )}
      </div>
    </ModalDialog>
  );
}
