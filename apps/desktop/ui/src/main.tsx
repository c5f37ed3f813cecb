import { createRoot, hydrateRoot } from 'react-dom/client';
import { dialogSlots } from './dialogs/slots';
import { WorkspaceShell } from './app/WorkspaceShell';
import { firstFrameWaitMs, preloadBrandImages, startLoading } from './app/startup';
import { coreClient } from './core/client';
import './styles.css';

const slots = dialogSlots();
const container = document.getElementById('root')!;

// Mounted once: a second mount would bootstrap (and scan) a second time.
if (container.firstElementChild && coreClient.mode === 'desktop' && window.location.hash === '') {
  // index.html holds the desktop's Home before start-up has answered: the
  // shell takes it over as it stands. Start-up's reads begin once it has
  // (the shell's own effect): an answer before that would change the locale
  // under the frame being taken over.
  hydrateRoot(container, <WorkspaceShell slots={slots} />);
} else {
  // Another page (a hash, the browser preview): the built frame is not it.
  // The core usually answers within a few milliseconds: the first frame then
  // shows the workspace itself; a slower start shows the loading state.
  container.replaceChildren();
  const startup = startLoading(coreClient);
  const root = createRoot(container);
  const ready = Promise.all([startup, preloadBrandImages()]).then(([settled]) => settled);
  void Promise.race([ready, new Promise<undefined>((resolve) => setTimeout(resolve, firstFrameWaitMs))]).then((settled) => {
    root.render(<WorkspaceShell slots={slots} startup={startup} settled={settled} />);
  });
}
