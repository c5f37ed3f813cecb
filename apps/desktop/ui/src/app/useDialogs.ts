// Which dialog is open: one profile dialog, and the install guide.
import { useCallback, useState } from 'react';
import type { AgentId } from '../core/schemas';
import type { ActiveDialog } from '../shell/context';

export interface Dialogs {
  active: ActiveDialog | null;
  open(d: ActiveDialog): void;
  close(): void;
  installGuide: AgentId | null;
  setInstallGuide(agent: AgentId | null): void;
}

export function useDialogs(): Dialogs {
  const [active, setActive] = useState<ActiveDialog | null>(null);
  const [installGuide, setInstallGuide] = useState<AgentId | null>(null);
  const close = useCallback(() => setActive(null), []);
  return { active, open: setActive, close, installGuide, setInstallGuide };
}
