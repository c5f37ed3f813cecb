// The one error banner and the success toast.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { errorText } from '../core/errors';
import type { Live } from './useLive';
import { ToastTimer } from './timers';

export interface Notices {
  errorBanner: string;
  toastText: string;
  showToast(text: string): void;
  clearToast(): void;
  clearError(): void;
  // Shows the failure's text in the banner, while the shell is mounted.
  fail(e: unknown): void;
}

export function useNotices({ mounted }: Live, initialError: string): Notices {
  const [errorBanner, setErrorBanner] = useState(initialError);
  const [toastText, setToastText] = useState('');

  const fail = useCallback(
    (e: unknown) => {
      if (mounted.current) setErrorBanner(errorText(e));
    },
    [mounted],
  );
  const clearError = useCallback(() => setErrorBanner(''), []);
  const clearToast = useCallback(() => setToastText(''), []);

  const toast = useMemo(() => new ToastTimer(() => mounted.current && setToastText('')), [mounted]);
  useEffect(() => {
    toast.show(toastText);
  }, [toast, toastText]);
  useEffect(() => () => toast.cancel(), [toast]);

  return { errorBanner, toastText, showToast: setToastText, clearToast, clearError, fail };
}
