// A core time stamp (RFC 3339) as local date and time with seconds, in the
// locale's default numeric form.
import { currentLocale } from '../i18n/translate';

export function formatDateTime(stamp: string): string {
  const t = new Date(stamp);
  return Number.isNaN(t.getTime()) ? stamp : t.toLocaleString(currentLocale());
}

// Both ends joined by an en dash; null when either end is missing.
export function formatSpan(from: string | null, to: string | null): string | null {
  if (from === null || to === null) return null;
  return `${formatDateTime(from)} \u2013 ${formatDateTime(to)}`;
}
