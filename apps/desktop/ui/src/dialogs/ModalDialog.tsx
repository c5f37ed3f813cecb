// The modal base of every dialog: a native modal <dialog> (the page behind it
// inert), focus handed back on close, Escape routed to onClose unless busy.
import { X } from 'lucide-react';
import { useEffect, useId, useRef, type ReactNode } from 'react';
import { useLocale } from '../i18n/useLocale';
import { translate } from '../i18n/translate';
import './dialogs.css';

export interface ModalDialogProps {
  title: string;
  description?: ReactNode;
  busy?: boolean;
  wide?: boolean;
  onClose: () => void;
  children?: ReactNode;
}

// The element focused last outside any dialog. A card's button that opens a
// dialog is disabled (and so loses the focus) while the card re-reads its
// profile; the dialog gives the focus back to it on close.
let lastFocused: HTMLElement | null = null;
if (typeof document !== 'undefined') {
  document.addEventListener(
    'focusin',
    (e) => {
      if (e.target instanceof HTMLElement && e.target.closest('dialog') === null) lastFocused = e.target;
    },
    true,
  );
}

function focusOwner(): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) return active;
  return lastFocused;
}

export function ModalDialog({ title, description, busy = false, wide = false, onClose, children }: ModalDialogProps) {
  useLocale();
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  const latest = useRef({ busy, onClose });
  latest.current = { busy, onClose };

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const opener = focusOwner();
    if (!dialog.open) dialog.showModal();
    const onCancel = (e: Event) => {
      e.preventDefault();
      if (!latest.current.busy) latest.current.onClose();
    };
    // Handled on keydown too: a browser may force-close on a repeated cancel.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      if (!latest.current.busy) latest.current.onClose();
    };
    // Only the owner closes it: reopen if the browser closed it anyway.
    const onClosed = () => {
      if (dialog.isConnected && !dialog.open) dialog.showModal();
    };
    dialog.addEventListener('cancel', onCancel);
    dialog.addEventListener('keydown', onKey);
    dialog.addEventListener('close', onClosed);
    return () => {
      dialog.removeEventListener('cancel', onCancel);
      dialog.removeEventListener('keydown', onKey);
      dialog.removeEventListener('close', onClosed);
      if (dialog.open) dialog.close();
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);

  return (
    <dialog ref={ref} className={wide ? 'profile-dialog wide' : 'profile-dialog'} aria-labelledby={titleId}>
      <div className="modalhead">
        <div>
          <h2 id={titleId}>{title}</h2>
          {description !== undefined && <p>{description}</p>}
        </div>
        <button type="button" className="close" aria-label={translate('关闭')} disabled={busy} onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      {children}
    </dialog>
  );
}
