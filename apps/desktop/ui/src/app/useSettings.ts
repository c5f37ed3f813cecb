// The settings as the core last answered them, and their writes, one after
// another, each with the newest revision.
import { useCallback, useRef, useState, type Dispatch, type MutableRefObject, type SetStateAction } from 'react';
import type { CoreClient, SettingsPatch } from '../core/client';
import type { Bootstrap, Settings } from '../core/schemas';
import { setLocale } from '../i18n/translate';
import type { Live } from './useLive';

export interface SettingsStore {
  latest: MutableRefObject<Settings | null>;
  saving: boolean;
  // Keeps the page to reopen, when the settings ask for it.
  saveRoute(path: string): void;
  apply(patch: SettingsPatch): Promise<void>;
}

export interface SettingsOptions {
  client: CoreClient;
  live: Live;
  fail(e: unknown): void;
  clearToast(): void;
  setWorkspace: Dispatch<SetStateAction<Bootstrap | null>>;
}

export function useSettings({ client, live, fail, clearToast, setWorkspace }: SettingsOptions): SettingsStore {
  const { mounted } = live;
  const latest = useRef<Settings | null>(null);
  const queue = useRef<Promise<void>>(Promise.resolve());
  const [saving, setSaving] = useState(false);

  const saveRoute = useCallback(
    (path: string) => {
      queue.current = queue.current.then(async () => {
        const s = latest.current;
        if (!s?.rememberPage) return;
        try {
          const answer = await client.updateSettings(s.revision, { lastRoute: path });
          latest.current = answer;
          if (mounted.current) setWorkspace((w) => (w ? { ...w, settings: answer } : w));
        } catch (e) {
          fail(e);
        }
      });
    },
    [client, fail, mounted, setWorkspace],
  );

  const apply = useCallback(
    async (patch: SettingsPatch) => {
      setSaving(true);
      await queue.current;
      const s = latest.current;
      if (s) {
        try {
          const answer = await client.updateSettings(s.revision, patch);
          latest.current = answer;
          setLocale(answer.locale);
          if (mounted.current) {
            clearToast();
            setWorkspace((w) => (w ? { ...w, settings: answer } : w));
          }
        } catch (e) {
          fail(e);
        }
      }
      if (mounted.current) setSaving(false);
    },
    [client, fail, mounted, clearToast, setWorkspace],
  );

  return { latest, saving, saveRoute, apply };
}
