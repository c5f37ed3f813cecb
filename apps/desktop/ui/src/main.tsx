import { createRoot } from 'react-dom/client';
import { dialogSlots } from './dialogs/slots';
import { WorkspaceShell } from './app/WorkspaceShell';
import { firstFrameWaitMs, preloadBrandImages, startLoading } from './app/startup';
import { coreClient } from './core/client';
import './styles.css';

const startup = startLoading(coreClient);
const images = preloadBrandImages();
const slots = dialogSlots();

// Mounted once: a second mount would bootstrap (and scan) a second time.
// The core usually answers within a few milliseconds: the first frame then
// shows the workspace itself; a slower start shows the loading state.
const root = createRoot(document.getElementById('root')!);
const ready = Promise.all([startup, images]).then(([settled]) => settled);
void Promise.race([ready, new Promise<undefined>((resolve) => setTimeout(resolve, firstFrameWaitMs))]).then((settled) => {
  root.render(<WorkspaceShell slots={slots} startup={startup} settled={settled} />);
});
