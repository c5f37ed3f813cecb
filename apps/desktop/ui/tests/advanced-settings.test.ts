import { describe, expect, it } from 'vitest';
import {
  advancedPayload,
  applyPatch,
  attributionPatch,
  attributionState,
  choiceOptions,
  contextWindowPatch,
  thresholdMax,
  thresholdPatch,
  type AdvancedPatch,
} from '../src/dialogs/advancedModel';

type State = { values: Record<string, any>; changes: Record<string, any> };

const run = (initial: Record<string, any>, patches: AdvancedPatch[]) => patches.reduce<State>((s, p) => applyPatch(s, p), { values: initial, changes: {} });

describe('advanced settings patches', () => {
  it.each([
    { name: 'nothing touched sends no object', initial: { use_official_account: true }, patches: [], sent: undefined },
    {
      name: 'one field sends only its keys',
      initial: { custom_model_whitelist: 'a' },
      patches: [{ custom_model_whitelist: 'a\nb' }],
      sent: { custom_model_whitelist: 'a\nb' },
    },
    {
      name: '1M then default sends both window keys as null',
      initial: {},
      patches: [contextWindowPatch('1m'), contextWindowPatch('default')],
      sent: { model_context_window: null, model_auto_compact_token_limit: null },
    },
    {
      name: '1M sets the compaction threshold',
      initial: {},
      patches: [contextWindowPatch('1m')],
      sent: { model_context_window: 1_000_000, model_auto_compact_token_limit: 900_000 },
    },
    {
      name: 'an emptied threshold is null',
      initial: { model_auto_compact_token_limit: 5 },
      patches: [thresholdPatch('')],
      sent: { model_auto_compact_token_limit: null },
    },
    { name: 'a typed threshold is its number', initial: {}, patches: [thresholdPatch('4200')], sent: { model_auto_compact_token_limit: 4200 } },
    {
      name: 'hide attribution reports all three keys',
      initial: {},
      patches: [attributionPatch('hide')],
      sent: { 'attribution.commit': '', 'attribution.pr': '', 'attribution.sessionUrl': false },
    },
    {
      name: 'default attribution removes a custom one',
      initial: { 'attribution.commit': 'me' },
      patches: [attributionPatch('default')],
      sent: { 'attribution.commit': null, 'attribution.pr': null, 'attribution.sessionUrl': null },
    },
  ])('$name', ({ initial, patches, sent }) => {
    const init = initial as Record<string, any>;
    const s = run(init, patches as AdvancedPatch[]);
    expect(advancedPayload(s.changes)).toEqual(sent);
    // Untouched draft keys are kept in the values, never sent.
    for (const k of Object.keys(init)) if (!(sent && k in sent)) expect(s.values[k]).toEqual(init[k]);
  });

  it.each([
    { current: null, extra: false },
    { current: '1', extra: false },
    { current: 1, extra: true }, // a number is not the text "1"
    { current: 'yes', extra: true },
  ])('choice options with current $current', ({ current, extra }) => {
    const base = [
      { value: null, label: 'a' },
      { value: '1', label: 'b' },
      { value: '0', label: 'c' },
    ];
    const shown = choiceOptions(current, base);
    expect(shown.length).toBe(extra ? 4 : 3);
    if (extra) expect(shown[0]).toEqual({ value: current, label: '当前值：{p0}', params: { p0: String(current) } });
  });

  it.each([
    [{ 'attribution.commit': '', 'attribution.pr': '', 'attribution.sessionUrl': false }, 'hide'],
    [{}, 'default'],
    [{ 'attribution.commit': null, 'attribution.pr': null, 'attribution.sessionUrl': null }, 'default'],
    [{ 'attribution.commit': 'x', 'attribution.pr': '', 'attribution.sessionUrl': false }, 'current'],
    [{ 'attribution.sessionUrl': true }, 'current'],
  ])('attribution state of %j is %s', (values, want) => {
    expect(attributionState(values)).toBe(want);
  });

  it('the threshold maximum follows the window', () => {
    expect(thresholdMax({ model_context_window: 200_000 })).toBe(199_999);
    expect(thresholdMax({})).toBe(10_000_000);
  });
});

describe('advanced settings fields', () => {
  it('the three-way options read Agent default, On and Off in English', async () => {
    const { createElement } = await import('react');
    const { renderToStaticMarkup } = await import('react-dom/server');
    const { AdvancedSettingsFields } = await import('../src/dialogs/AdvancedSettingsFields');
    const { setLocale } = await import('../src/i18n/translate');
    setLocale('en');
    try {
      const html = renderToStaticMarkup(createElement(AdvancedSettingsFields, { agentId: 'claude_code', values: {}, onChange: () => {} }));
      const options = (id: string) => {
        const select = new RegExp(`<select id="${id}"[^>]*>(.*?)</select>`).exec(html)?.[1] ?? '';
        return [...select.matchAll(/<option[^>]*>([^<]*)<\/option>/g)].map((m) => m[1]);
      };
      const ids = [...html.matchAll(/<select id="([^"]+)"/g)].map((m) => m[1]);
      expect(ids.length).toBeGreaterThanOrEqual(5);
      for (const id of ids.filter((i) => options(i).includes('On'))) {
        expect(options(id), id).toContain('Off');
        expect(options(id), id).not.toContain('Close');
      }
      expect(ids.filter((i) => options(i).includes('Off')).length).toBe(4);
    } finally {
      setLocale('en');
    }
  });
});
