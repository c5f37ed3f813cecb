// The core's own texts: every string literal holding a CJK character in the
// C++ sources of the components and the desktop app (tests excluded).
// Comments are skipped and adjacent literals joined, as the compiler does.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { repoRoot } from '../build-settings';

const sourceDirs = ['components', 'apps/desktop/src', 'apps/desktop/include'];

function sources(dir: string, out: string[] = []): string[] {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) {
      if (e.name !== 'tests') sources(p, out);
    } else if (/\.(cpp|hpp|h|cc)$/.test(e.name)) out.push(p);
  }
  return out;
}

const escapes: Record<string, string> = { n: '\n', t: '\t', r: '\r', '"': '"', "'": "'", '\\': '\\', '0': '\0' };

function unescape(body: string): string {
  return body.replace(/\\(x[0-9a-fA-F]+|u[0-9a-fA-F]{4}|.)/g, (_m, e: string) => {
    if (e[0] === 'x' && e.length > 1) return String.fromCharCode(parseInt(e.slice(1), 16));
    if (e[0] === 'u' && e.length === 5) return String.fromCharCode(parseInt(e.slice(1), 16));
    return escapes[e] ?? e;
  });
}

export function stringLiterals(src: string): string[] {
  const out: string[] = [];
  let i = 0;
  let joinable = false; // only blanks and comments since the last literal
  while (i < src.length) {
    const c = src[i];
    if (c === '/' && src[i + 1] === '/') {
      while (i < src.length && src[i] !== '\n') i++;
      continue;
    }
    if (c === '/' && src[i + 1] === '*') {
      const end = src.indexOf('*/', i + 2);
      i = end < 0 ? src.length : end + 2;
      continue;
    }
    if (c === "'" && !/[0-9A-Fa-f]/.test(src[i - 1] ?? '')) {
      i++;
      while (i < src.length && src[i] !== "'") i += src[i] === '\\' ? 2 : 1;
      i++;
      joinable = false;
      continue;
    }
    const raw = /^(?:u8|u|U|L)?R"([^(\s]*)\(/.exec(src.slice(i, i + 20));
    const plain = /^(?:u8|u|U|L)?"/.exec(src.slice(i, i + 3));
    if (raw || plain) {
      let text: string;
      if (raw) {
        const close = `)${raw[1]}"`;
        const end = src.indexOf(close, i + raw[0].length);
        text = src.slice(i + raw[0].length, end);
        i = end + close.length;
      } else {
        let j = i + plain![0].length;
        while (j < src.length && src[j] !== '"') j += src[j] === '\\' ? 2 : 1;
        text = unescape(src.slice(i + plain![0].length, j));
        i = j + 1;
      }
      if (joinable && out.length > 0) out[out.length - 1] += text;
      else out.push(text);
      joinable = true;
      continue;
    }
    if (!/\s/.test(c)) joinable = false;
    i++;
  }
  return out;
}

const cjk = /[\u3400-\u9FFF]/;

// Each core text with the first file that holds it.
export function coreTexts(root = repoRoot): Map<string, string> {
  const texts = new Map<string, string>();
  for (const dir of sourceDirs) {
    let files: string[];
    try {
      files = sources(join(root, dir));
    } catch {
      continue;
    }
    for (const f of files) {
      for (const s of stringLiterals(readFileSync(f, 'utf8'))) {
        if (cjk.test(s) && !texts.has(s)) texts.set(s, relative(root, f));
      }
    }
  }
  return texts;
}
