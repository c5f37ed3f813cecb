// Masks the credential values of one configuration document for display.
// Fails closed: when any secret cannot be located exactly in the text (escaped
// or multi-line strings, YAML aliases or merges, a parse error), the whole
// text is hidden and only the show-credentials toggle reveals it.
import { isAlias, isScalar, parseDocument } from 'yaml';
import type { ProfileDocument } from '../core/schemas';

export const maskedValue = '"••••••••"';
const maskedSingle = "'••••••••'";

// The text shown in place of a document whose secrets could not all be found.
export const fullyMaskedText = '••••••••\n';

type Doc = Pick<ProfileDocument, 'format' | 'text' | 'data' | 'sensitivePaths'>;

function valueAt(data: unknown, path: readonly string[]): unknown {
  let node: unknown = data;
  for (const step of path) {
    if (Array.isArray(node)) node = node[Number(step)];
    else if (node !== null && typeof node === 'object') node = (node as Record<string, unknown>)[step];
    else return undefined;
  }
  return node;
}

// The secrets the parsed data holds: a non-empty string, or any other
// non-null value (which no text search can locate).
function secretsOf(doc: Doc): { strings: string[]; unlocatable: boolean } {
  const strings: string[] = [];
  let unlocatable = false;
  for (const path of doc.sensitivePaths) {
    const v = valueAt(doc.data, path);
    if (typeof v === 'string') {
      if (v !== '') strings.push(v);
    } else if (v !== undefined && v !== null) {
      unlocatable = true;
    }
  }
  return { strings, unlocatable };
}

function replaceRanges(text: string, ranges: Array<[number, number]>): string | null {
  ranges.sort((a, b) => a[0] - b[0]);
  for (let i = 1; i < ranges.length; i++) if (ranges[i][0] < ranges[i - 1][1]) return null;
  let out = text;
  for (let i = ranges.length - 1; i >= 0; i--) out = out.slice(0, ranges[i][0]) + maskedValue + out.slice(ranges[i][1]);
  return out;
}

function maskYaml(doc: Doc): string | null {
  const parsed = parseDocument(doc.text, { strict: true, uniqueKeys: true, prettyErrors: false });
  if (parsed.errors.length > 0) return null;
  const ranges: Array<[number, number]> = [];
  const seen = new Set<number>();
  for (const path of doc.sensitivePaths) {
    const expected = valueAt(doc.data, path);
    if (expected === undefined || expected === null || expected === '') continue;
    const node = parsed.getIn(path, true);
    if (node === undefined || isAlias(node) || !isScalar(node)) return null;
    if (typeof node.value !== 'string' || node.value !== expected || !node.range) return null;
    if (seen.has(node.range[0])) continue;
    seen.add(node.range[0]);
    ranges.push([node.range[0], node.range[1]]);
  }
  return replaceRanges(doc.text, ranges);
}

function maskByOccurrence(doc: Doc, strings: string[]): string | null {
  const toml = doc.format === 'toml';
  let out = doc.text;
  for (const secret of new Set(strings)) {
    const before = out;
    out = out.split(JSON.stringify(secret)).join(maskedValue);
    if (toml && !/['\n\r]/.test(secret)) out = out.split(`'${secret}'`).join(maskedSingle);
    // Nothing replaced: the value is written in a form we cannot match.
    if (out === before) return null;
  }
  return out;
}

const quoted = /"(?:[^"\\\r\n]|\\.)*"|'[^'\r\n]*'/g;

// Checks that no secret is left readable in the masked text, in any quoting.
function leaksSecret(masked: string, strings: string[], format: string): boolean {
  const set = new Set(strings);
  for (const s of strings) if (masked.includes(s)) return true;
  if (format === 'toml' && (masked.includes('"""') || masked.includes("'''"))) return true;
  for (const m of masked.matchAll(quoted)) {
    const token = m[0];
    if (token.startsWith("'")) {
      if (set.has(token.slice(1, -1))) return true;
      continue;
    }
    if (!token.includes('\\')) continue;
    let decoded: unknown;
    try {
      decoded = JSON.parse(token);
    } catch {
      return true; // an escape we cannot read could hide a secret
    }
    if (typeof decoded === 'string' && set.has(decoded)) return true;
  }
  return false;
}

// The document's text with every credential value masked, or the fully
// masked notice when any of them cannot be located.
export function redactSecrets(doc: Doc): string {
  const { strings, unlocatable } = secretsOf(doc);
  if (unlocatable) return fullyMaskedText;
  const yaml = doc.format === 'yaml' || doc.format === 'yml';
  let masked: string | null;
  try {
    masked = yaml ? maskYaml(doc) : maskByOccurrence(doc, strings);
  } catch {
    masked = null;
  }
  if (masked === null) return fullyMaskedText;
  if (strings.length > 0 && leaksSecret(masked, strings, yaml ? 'yaml' : doc.format)) return fullyMaskedText;
  return masked;
}

// Whether redactSecrets hid the whole text.
export function isFullyMasked(shown: string): boolean {
  return shown === fullyMaskedText;
}
