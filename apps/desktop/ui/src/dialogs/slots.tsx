// The dialogs and update panels as the workspace shell mounts them.
import { coreClient, type CoreClient } from '../core/client';
import type { DialogSlots } from '../shell/context';
import { UpdatePanel } from '../updates/UpdatePanel';
import { InstallGuideDialog } from './InstallGuideDialog';
import { NoteDialog } from './NoteDialog';
import { ProfileEditorDialog } from './ProfileEditorDialog';
import { ProfileFilesDialog } from './ProfileFilesDialog';

export function dialogSlots(client: CoreClient = coreClient): DialogSlots {
  return {
    profileDialog: (d, close, onSaved) => {
      if (d.type === 'edit') return <ProfileEditorDialog profile={d.profile} onClose={close} onSaved={onSaved} client={client} />;
      if (d.type === 'note') return <NoteDialog profile={d.profile} kind={d.kind} onClose={close} onSaved={onSaved} client={client} />;
      return <ProfileFilesDialog profile={d.profile} kind={d.kind} onClose={close} client={client} />;
    },
    installGuide: (agent, snapshot, close) => <InstallGuideDialog agentId={agent} environment={snapshot?.environment} onClose={close} client={client} />,
    updatePanel: (agent, watcher) =>
      agent === null ? <UpdatePanel watcher={watcher} client={client} /> : <UpdatePanel key={agent} agentId={agent} client={client} />,
  };
}
