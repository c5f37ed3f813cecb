import { describe, expect, it } from 'vitest';
import { parse } from 'yaml';
import { fullyMaskedText, redactSecrets } from '../src/dialogs/redactSecrets';

const M = '"••••••••"';

interface Case {
  name: string;
  format: string;
  text: string;
  data?: unknown;
  paths: string[][];
  want: string;
}

const cases: Case[] = [
  {
    name: 'two YAML secrets on one line',
    format: 'yaml',
    text: 'auth: {key: sk-one, token: "sk-two"}\nmodel: m\n',
    paths: [
      ['auth', 'key'],
      ['auth', 'token'],
    ],
    want: `auth: {key: ${M}, token: ${M}}\nmodel: m\n`,
  },
  {
    name: 'YAML list element by index',
    format: 'yml',
    text: 'keys:\n  - sk-a\n  - sk-b\n',
    paths: [['keys', '1']],
    want: `keys:\n  - sk-a\n  - ${M}\n`,
  },
  {
    name: 'an MCP server token and a header string carrying a key',
    format: 'json',
    text: '{"env": {"ANTHROPIC_CUSTOM_HEADERS": "X-Api-Key: sk-h\\nX-Trace: on"}, "mcpServers": {"gh": {"env": {"GITHUB_PERSONAL_ACCESS_TOKEN": "ghp_1"}}}}',
    paths: [
      ['env', 'ANTHROPIC_CUSTOM_HEADERS'],
      ['mcpServers', 'gh', 'env', 'GITHUB_PERSONAL_ACCESS_TOKEN'],
    ],
    want: `{"env": {"ANTHROPIC_CUSTOM_HEADERS": ${M}}, "mcpServers": {"gh": {"env": {"GITHUB_PERSONAL_ACCESS_TOKEN": ${M}}}}}`,
  },
  {
    name: 'a file that does not read is one secret as a whole',
    format: 'json',
    text: '{"env": {"ANTHROPIC_AUTH_TOKEN": "sk-1",}',
    data: {},
    paths: [[]],
    want: fullyMaskedText,
  },
  {
    name: 'repeated JSON value masked everywhere',
    format: 'json',
    text: '{"apiKey": "sk-x", "backup": "sk-x", "model": "gpt"}',
    paths: [['apiKey']],
    want: `{"apiKey": ${M}, "backup": ${M}, "model": "gpt"}`,
  },
  {
    name: 'JSON secret with quotes in canonical escapes',
    format: 'jsonc',
    text: '{\n  // key\n  "k": "a\\"b"\n}',
    data: { k: 'a"b' },
    paths: [['k']],
    want: `{\n  // key\n  "k": ${M}\n}`,
  },
  {
    name: 'TOML literal and basic strings',
    format: 'toml',
    text: 'a = \'sk-lit\'\nb = "sk-basic"\n',
    data: { a: 'sk-lit', b: 'sk-basic' },
    paths: [['a'], ['b']],
    want: `a = '••••••••'\nb = ${M}\n`,
  },
  {
    name: 'TOML escaped string: fully masked',
    format: 'toml',
    text: 'key = "sk-\\u0041BC"\n',
    data: { key: 'sk-ABC' },
    paths: [['key']],
    want: fullyMaskedText,
  },
  {
    name: 'TOML multi-line string: fully masked',
    format: 'toml',
    text: 'key = """\nsk-ml"""\n',
    data: { key: 'sk-ml' },
    paths: [['key']],
    want: fullyMaskedText,
  },
  {
    name: 'JSON escape elsewhere decoding to the secret: fully masked',
    format: 'json',
    text: '{"k": "sk-q", "copy": "sk-\\u0071"}',
    data: { k: 'sk-q', copy: 'sk-q' },
    paths: [['k']],
    want: fullyMaskedText,
  },
  {
    name: 'YAML alias: fully masked',
    format: 'yaml',
    text: 'base: &k sk-alias\nauth:\n  key: *k\n',
    paths: [['auth', 'key']],
    want: fullyMaskedText,
  },
  {
    name: 'broken YAML: fully masked',
    format: 'yaml',
    text: 'auth:\n  key: sk-broken\n   bad: [\n',
    data: { auth: { key: 'sk-broken' } },
    paths: [['auth', 'key']],
    want: fullyMaskedText,
  },
  {
    name: 'secret also in a comment: fully masked',
    format: 'yaml',
    text: '# old key sk-c\nkey: sk-c\n',
    paths: [['key']],
    want: fullyMaskedText,
  },
  {
    name: 'non-string secret: fully masked',
    format: 'json',
    text: '{"pin": 1234}',
    data: { pin: 1234 },
    paths: [['pin']],
    want: fullyMaskedText,
  },
  {
    name: 'absent and empty secrets leave the text alone',
    format: 'json',
    text: '{"key": "", "model": "m"}',
    data: { key: '', model: 'm' },
    paths: [['key'], ['nothing', 'here']],
    want: '{"key": "", "model": "m"}',
  },
];

describe('redactSecrets', () => {
  it.each(cases)('$name', (c) => {
    const data = c.data ?? (c.format.startsWith('y') ? parse(c.text) : JSON.parse(c.text));
    expect(redactSecrets({ format: c.format, text: c.text, data: data as any, sensitivePaths: c.paths })).toBe(c.want);
  });
});
