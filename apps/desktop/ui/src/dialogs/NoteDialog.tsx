// Edits the note of one profile card.
import { useState, type FormEvent } from 'react';
import { coreClient, type CoreClient, type ProfileKind } from '../core/client';
import type { AgentProfile } from '../core/schemas';
import { errorText } from '../core/errors';
import { translate, translateMessage } from '../i18n/translate';
import { useLocale } from '../i18n/useLocale';
import { ModalDialog } from './ModalDialog';

export interface NoteDialogProps {
  profile: AgentProfile;
  kind: ProfileKind;
  onClose: () => void;
  onSaved: (profile: AgentProfile, message: string) => void;
  client?: CoreClient;
}

export function NoteDialog({ profile, kind, onClose, onSaved, client = coreClient }: NoteDialogProps) {
  useLocale();
  const [note, setNote] = useState(kind === 'site' ? profile.siteNote : profile.originalNote);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (saving) return;
    setSaving(true);
    setError('');
    try {
      // Handed to the shell even when closed meanwhile: it applies it as any save.
      onSaved(await client.profileNote(profile.agentId, profile.revision, kind, note), '备注已保存。');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <ModalDialog title={translate('配置备注')} description={translate('给这张卡片留一个容易辨认的备注。')} busy={saving} onClose={onClose}>
      <form onSubmit={(e) => void submit(e)}>
        <div className="modalbody">
          <div className="field">
            <label htmlFor="profile-note">{translate('备注')}</label>
            <input
              id="profile-note"
              maxLength={80}
              disabled={saving}
              placeholder={translate('例如：原来的账号、备用配置')}
              value={note}
              onChange={(e) => setNote(e.target.value)}
            />
          </div>
          {error !== '' && (
            <div className="inline-error" role="alert">
              {translateMessage(error)}
            </div>
          )}
        </div>
        <div className="modalfoot">
          <button type="button" className="button" disabled={saving} onClick={onClose}>
            {translate('取消')}
          </button>
          <button type="submit" className="button primary" disabled={saving}>
            {translate(saving ? '保存中…' : '保存备注')}
          </button>
        </div>
      </form>
    </ModalDialog>
  );
}
