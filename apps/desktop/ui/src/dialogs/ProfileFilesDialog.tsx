// Shows every file of one profile in full, credentials masked until asked.
import { useEffect, useState } from 'react';
import { coreClient, type CoreClient, type ProfileKind } from '../core/client';
import { agentNames } from '../vocabulary';
import type { AgentProfile, ProfileDocument } from '../core/schemas';
import { errorText } from '../core/errors';
import { productName } from '../vocabulary';
import { translate, translateMessage } from '../i18n/translate';
import { useLocale } from '../i18n/useLocale';
import { ModalDialog } from './ModalDialog';
import { redactSecrets } from './redactSecrets';
import { useMounted } from './useMounted';

export interface ProfileFilesDialogProps {
  profile: AgentProfile;
  kind: ProfileKind;
  onClose: () => void;
  client?: CoreClient;
  // The clipboard; tests and hosts without one pass their own.
  writeClipboard?: (text: string) => Promise<void>;
}

export function fileLabel(path: string): string {
  const p = path.replaceAll('\\', '/');
  if (p.endsWith('/profiles/desktop/cordis.patch.yml')) return 'desktop/cordis.patch.yml';
  return p.slice(p.lastIndexOf('/') + 1);
}

function describe(profile: AgentProfile, kind: ProfileKind): string {
  if (kind === 'original') return profile.original?.backedUp ? '接入前备份 · 按文件查看完整原文' : '当前本地配置 · 按文件查看完整原文';
  return profile.active === 'site' && !profile.pendingChanges ? '当前本站配置 · 按文件查看完整原文' : '本站配置预览 · 启用后写入这些文件';
}

const systemClipboard = (text: string) => navigator.clipboard.writeText(text);

export function ProfileFilesDialog({ profile, kind, onClose, client = coreClient, writeClipboard = systemClipboard }: ProfileFilesDialogProps) {
  useLocale();
  const mounted = useMounted();
  const [documents, setDocuments] = useState<ProfileDocument[]>([]);
  const [selected, setSelected] = useState(0);
  const [showSecrets, setShowSecrets] = useState(false);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [copyStatus, setCopyStatus] = useState('');

  useEffect(() => {
    client.profileDocuments(profile.agentId, profile.revision, kind).then(
      (docs) => {
        if (!mounted.current) return;
        setDocuments(docs);
        setLoading(false);
      },
      (e: unknown) => {
        if (!mounted.current) return;
        setError(errorText(e));
        setLoading(false);
      },
    );
  }, [client, profile.agentId, profile.revision, kind, mounted]);

  const doc = documents[selected] as ProfileDocument | undefined;
  const shown = doc ? (showSecrets ? doc.text : redactSecrets(doc)) : '';
  const name = agentNames[profile.agentId];
  const title = `${name} · ${kind === 'site' ? productName : translate('原有配置')}`;

  const copy = async () => {
    if (!doc) return;
    const full = showSecrets;
    try {
      await writeClipboard(shown);
      if (mounted.current) setCopyStatus(full ? '完整原文已复制' : '当前文本已复制');
    } catch {
      if (mounted.current) setCopyStatus('无法访问剪贴板，请选中文本复制。');
    }
  };

  return (
    <ModalDialog title={title} description={translate(describe(profile, kind))} wide onClose={onClose}>
      <div className={doc ? 'modalbody files-body' : 'modalbody'}>
        {loading ? (
          <p className="status" role="status">
            {translate('正在读取配置…')}
          </p>
        ) : error !== '' ? (
          <p className="inline-error" role="alert">
            {translateMessage(error)}
          </p>
        ) : documents.length === 0 ? (
          <p className="help">{translate('接入前没有配置文件，恢复时将还原此状态。')}</p>
        ) : (
          <>
            <div className="files" role="group" aria-label={translate('配置文件')}>
              {documents.map((d, i) => (
                <button
                  key={d.path}
                  type="button"
                  className={i === selected ? 'button active' : 'button'}
                  aria-pressed={i === selected}
                  onClick={() => {
                    setSelected(i);
                    setCopyStatus('');
                  }}
                >
                  {fileLabel(d.path)}
                </button>
              ))}
            </div>
            {doc && (
              <>
                <p className="file-path">{doc.path}</p>
                <textarea className="raw" readOnly spellCheck={false} wrap="off" aria-label={translate('配置原文')} value={shown} />
              </>
            )}
          </>
        )}
      </div>
      <div className="modalfoot rawfoot">
        <label>
          <input
            type="checkbox"
            checked={showSecrets}
            onChange={(e) => {
              setShowSecrets(e.target.checked);
              setCopyStatus('');
            }}
          />{' '}
          {translate('显示凭据值')}
        </label>
        <span className="copy-status" role="status">
          {copyStatus !== '' ? translate(copyStatus) : ''}
        </span>
        <button type="button" className="button" disabled={!doc} onClick={() => void copy()}>
          {translate(showSecrets ? '复制完整原文' : '复制当前文本')}
        </button>
      </div>
    </ModalDialog>
  );
}
