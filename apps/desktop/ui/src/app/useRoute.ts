// The page shown: from the location hash (links, back and forward), and
// `navigate`, which also keeps it as the page to reopen.
import { useCallback, useEffect, useState } from 'react';
import type { Bootstrap } from '../core/schemas';
import { pathOf, routeFromHash, type Page } from '../shell/routes';
import type { Live } from './useLive';
import { startPage } from './useWorkspace';

export interface RouteOptions {
  live: Live;
  // The answer start-up had before the first render, if any.
  arrived: Bootstrap | undefined;
  closeDialog(): void;
  saveRoute(path: string): void;
}

export interface Route {
  page: Page;
  setPage(page: Page): void;
  navigate(page: Page): void;
}

export function useRoute({ live, arrived, closeDialog, saveRoute }: RouteOptions): Route {
  const { generation } = live;
  const [page, setPage] = useState<Page>(() => routeFromHash(startPage(arrived)));

  useEffect(() => {
    const onHash = () => {
      generation.current++;
      setPage(routeFromHash(window.location.hash));
      closeDialog();
    };
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, [generation, closeDialog]);

  const navigate = useCallback(
    (target: Page) => {
      generation.current++;
      const path = pathOf(target);
      setPage(target);
      closeDialog();
      window.location.hash = path;
      window.scrollTo(0, 0);
      saveRoute(path);
    },
    [generation, closeDialog, saveRoute],
  );

  return { page, setPage, navigate };
}
