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

const focusable = 'button, input, select, textarea, summary, a[href], [tabindex]:not([tabindex="-1"])';

function usable(e: HTMLElement): boolean {
  return !e.matches(':disabled') && e.getClientRects().length > 0 && e.closest('details:not([open]) > :not(summary)') === null;
}

function tabStops(dialog: HTMLDialogElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(focusable)].filter((e) => usable(e) && e.tabIndex >= 0);
}

// The first field; while the body still loads (its status line shown) or
// its fields are disabled, none yet. Without fields, the primary action,
// else the body's first control.
function firstFocus(dialog: HTMLDialogElement): HTMLElement | undefined {
  if (dialog.querySelector('.modalbody p.status')) return undefined;
  const fields = [...dialog.querySelectorAll<HTMLElement>('.modalbody input, .modalbody select, .modalbody textarea')];
  if (fields.length > 0) return fields.find(usable);
  const primary = [...dialog.querySelectorAll<HTMLElement>('.modalfoot button.primary, .modalbody button.primary')].find(usable);
  return primary ?? [...dialog.querySelectorAll<HTMLElement>(`.modalbody :is(${focusable}), .modalfoot :is(${focusable})`)].find(usable);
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
    // Tab goes round the dialog's own controls: the document and the dialog
    // box are no stops, nothing there shows the focus.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Tab') {
        const stops = tabStops(dialog);
        if (stops.length === 0) return;
        const at = stops.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : at === stops.length - 1 || at < 0 ? 0 : at + 1;
        e.preventDefault();
        stops[next].focus();
        return;
      }
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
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
      // Back where it was: the page behind does not scroll for it.
      if (opener && opener.isConnected) opener.focus({ preventScroll: true });
    };
  }, []);

  // First focus on the first field, else on the primary action, never on the
  // close button; fields disabled while a draft loads get it once enabled.
  const placed = useRef(false);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog || placed.current) return;
    const first = firstFocus(dialog);
    if (!first) return;
    first.focus({ preventScroll: true });
    placed.current = document.activeElement === first;
  });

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
