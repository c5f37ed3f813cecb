// Draws a component again whenever the locale changes.
import { useSyncExternalStore } from 'react';
import { currentLocale, subscribeLocale, type Locale } from './translate';

export function useLocale(): Locale {
  return useSyncExternalStore((onChange) => subscribeLocale(onChange), currentLocale, currentLocale);
}
