import { createRoot } from 'react-dom/client';
import { WorkspaceShell } from './shell/WorkspaceShell';
import './styles.css';

// Mounted once: a second mount would bootstrap (and scan) a second time.
createRoot(document.getElementById('root')!).render(<WorkspaceShell />);
