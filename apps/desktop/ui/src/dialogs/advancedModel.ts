// The rules of the advanced-settings fields, apart from their drawing.
import type { AdvancedValues } from '../core/client';

export type AdvancedValue = string | number | boolean | null;
export type AdvancedPatch = Record<string, AdvancedValue>;

export interface ChoiceOption {
  value: AdvancedValue;
  label: string;
  params?: Record<string, string>;
}

export const oneMillion = 1_000_000;
export const defaultThresholdMax = 10_000_000;

export function valueOf(values: AdvancedValues, key: string): AdvancedValue {
  const v = values[key];
  return v === undefined ? null : v;
}

// The options to draw: the given ones, led by the current value when it is
// not among them (compared by JSON text).
export function choiceOptions(current: AdvancedValue, options: readonly ChoiceOption[]): ChoiceOption[] {
  const text = JSON.stringify(current);
  if (options.some((o) => JSON.stringify(o.value) === text)) return [...options];
  return [{ value: current, label: '当前值：{p0}', params: { p0: String(current) } }, ...options];
}

export function contextWindowPatch(choice: 'default' | '1m'): AdvancedPatch {
  return choice === '1m'
    ? { model_context_window: oneMillion, model_auto_compact_token_limit: 900_000 }
    : { model_context_window: null, model_auto_compact_token_limit: null };
}

export function thresholdPatch(input: string): AdvancedPatch {
  return { model_auto_compact_token_limit: input.trim() === '' ? null : Number(input) };
}

export function thresholdMax(values: AdvancedValues): number {
  const w = valueOf(values, 'model_context_window');
  return typeof w === 'number' ? w - 1 : defaultThresholdMax;
}

export type AttributionState = 'hide' | 'default' | 'current';
const attributionKeys = ['attribution.commit', 'attribution.pr', 'attribution.sessionUrl'] as const;

export function attributionState(values: AdvancedValues): AttributionState {
  const [c, p, s] = attributionKeys.map((k) => valueOf(values, k));
  if (c === '' && p === '' && s === false) return 'hide';
  if (c === null && p === null && s === null) return 'default';
  return 'current';
}

export function attributionPatch(choice: AttributionState): AdvancedPatch {
  return choice === 'hide'
    ? { 'attribution.commit': '', 'attribution.pr': '', 'attribution.sessionUrl': false }
    : { 'attribution.commit': null, 'attribution.pr': null, 'attribution.sessionUrl': null };
}

// Merges one reported patch into the values and the changes to send.
export function applyPatch(
  state: { values: AdvancedValues; changes: AdvancedValues },
  patch: AdvancedPatch,
): { values: AdvancedValues; changes: AdvancedValues } {
  return { values: { ...state.values, ...patch }, changes: { ...state.changes, ...patch } };
}

// The advanced object of a save: only when something was touched.
export function advancedPayload(changes: AdvancedValues): AdvancedValues | undefined {
  return Object.keys(changes).length > 0 ? changes : undefined;
}
