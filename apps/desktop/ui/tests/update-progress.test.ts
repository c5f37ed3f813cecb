import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { beforeAll, describe, expect, it } from 'vitest';
import { setLocale } from '../src/i18n/translate';
import { UpdateProgressBlock } from '../src/updates/UpdatePanel';
import { downloadPercent } from '../src/updates/watcherCore';

describe('update progress bar', () => {
  beforeAll(() => setLocale('en'));
  it.each([
    ['known size', { stage: 'downloading', downloaded: 50, total: 200 }, 'Downloading update… 25%', 'value="25"'],
    ['unknown size', { stage: 'downloading', downloaded: 50, total: null }, 'Downloading update…</span>', null],
    ['zero size', { stage: 'downloading', downloaded: 0, total: 0 }, 'Downloading update…</span>', null],
    ['installing', { stage: 'installing', downloaded: 200, total: 200 }, 'Verifying and installing update…</span>', null],
    ['no message yet', null, 'Downloading update…</span>', null],
  ] as const)('%s', (_n, p, text, value) => {
    const installing = p?.stage === 'installing';
    const html = renderToStaticMarkup(createElement(UpdateProgressBlock, { installing, percent: installing ? null : downloadPercent(p as any) }));
    expect(html).toContain(text);
    expect(html).toContain('aria-label="Update progress"');
    if (value) expect(html).toContain(value);
    else expect(html).not.toContain('value=');
  });
});
