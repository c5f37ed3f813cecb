// The page's locale, translation by exact text and placeholder replacement.
import { optionTable, translationTable } from './table';

export type Locale = 'en' | 'zh-CN';

export const genericFailure = 'The operation could not be completed. Please retry.';

const titles: Record<Locale, string> = {
  en: 'Corvana · Local AI tools',
  'zh-CN': 'Corvana · 本地 AI 工具管理',
};

let locale: Locale = 'en';
const subscribers = new Set<(l: Locale) => void>();

export function currentLocale(): Locale {
  return locale;
}

export function setLocale(next: Locale): void {
  locale = next;
  if (typeof document !== 'undefined') {
    document.documentElement.lang = next;
    document.title = titles[next];
  }
  // A Set iterates in insertion order: subscribers hear in the order they came.
  for (const fn of [...subscribers]) fn(next);
}

// Returns the unsubscribe function.
export function subscribeLocale(fn: (l: Locale) => void): () => void {
  const entry = (l: Locale) => fn(l);
  subscribers.add(entry);
  return () => subscribers.delete(entry);
}

export type Params = Record<string, string | number | bigint | boolean | null | undefined>;

function fill(text: string, params?: Params): string {
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
    const v = params && Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined;
    return v === null || v === undefined ? whole : String(v);
  });
}

export function translate(text: string, params?: Params): string {
  const english = locale === 'en' ? translationTable.get(text) : undefined;
  return fill(english ?? text, params);
}

// The label of a choice's option: the option words first, then the table.
export function translateOption(text: string, params?: Params): string {
  const english = locale === 'en' ? optionTable.get(text) : undefined;
  return english !== undefined ? fill(english, params) : translate(text, params);
}

const chinese = /[\u3400-\u9FFF]/;

// For texts from outside the user interface's own code (core messages,
// reasons, caught failures).
export function translateMessage(text: string): string {
  const named = /^([\s\S]*)（文件：([^（）]+)）$/.exec(text);
  if (named && named[1] !== '') {
    if (locale === 'zh-CN') return translate(text);
    return `${translateMessage(named[1])} (File: ${named[2]})`;
  }
  if (locale === 'zh-CN' || translationTable.has(text)) return translate(text);
  return chinese.test(text) ? genericFailure : text;
}
