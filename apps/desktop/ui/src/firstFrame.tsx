// The page's first frame: the desktop window's Home before start-up has
// answered. The build renders it into index.html (firstFrameMarkup); the
// script hydrates the same tree when the page is the one it was built for.
import { renderToString } from 'react-dom/server';
import { WorkspaceShell } from './app/WorkspaceShell';
import { CoreClient } from './core/client';

export function firstFrameMarkup(): string {
  return renderToString(<WorkspaceShell client={new CoreClient({ mode: 'desktop' })} />);
}
