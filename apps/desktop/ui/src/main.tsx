import { createRoot } from 'react-dom/client';
import { dialogSlots } from './dialogs/slots';
import { WorkspaceShell } from './shell/WorkspaceShell';
import './styles.css';

const slots = dialogSlots();

// Mounted once: a second mount would bootstrap (and scan) a second time.
createRoot(document.getElementById('root')!).render(<WorkspaceShell slots={slots} />);
