import { afterEach, describe, expect, it } from 'vitest';
import { formatDateTime, formatSpan } from '../src/format/dates';
import { abbreviateCount, formatInteger } from '../src/format/numbers';
import { setLocale } from '../src/i18n/translate';

afterEach(() => setLocale('en'));

describe('formatInteger', () => {
  it.each([
    ['0', '0'],
    ['-0', '0'],
    ['7', '7'],
    ['999', '999'],
    ['1000', '1,000'],
    ['-1234', '-1,234'],
    ['1234567', '1,234,567'],
    ['000123', '123'],
    ['9007199254740993', '9,007,199,254,740,993'], // 2^53 + 1 keeps its last digit
    ['18446744073709551615', '18,446,744,073,709,551,615'],
    ['-98765432109876543210', '-98,765,432,109,876,543,210'],
    ['1e3', '1e3'],
    ['', ''],
  ])('%s -> %s', (text, shown) => {
    for (const locale of ['en', 'zh-CN'] as const) {
      setLocale(locale);
      expect(formatInteger(text)).toBe(shown);
    }
  });
});

describe('abbreviateCount', () => {
  it.each([
    ['0', '0'],
    ['999', '999'],
    ['1000', '1K'],
    ['1004', '1K'],
    ['1005', '1.01K'],
    ['1100', '1.1K'],
    ['1234', '1.23K'],
    ['1235', '1.24K'],
    ['999994', '999.99K'],
    ['999995', '1M'],
    ['999999', '1M'],
    ['1000000', '1M'],
    ['1234567', '1.23M'],
    ['999994999', '999.99M'],
    ['999995000', '1B'],
    ['1000000000', '1B'],
    ['1000000000000', '1,000B'],
    ['9007199254740993', '9,007,199.25B'],
    ['18446744073709551615', '18,446,744,073.71B'],
  ])('%s -> %s', (text, shown) => {
    expect(abbreviateCount(text)).toBe(shown);
  });
});

describe('dates', () => {
  const stamp = '2026-12-16T06:30:05Z';
  it("shows local date and time with seconds in the locale's numeric form", () => {
    const at = new Date(stamp);
    setLocale('en');
    const en = formatDateTime(stamp);
    expect(en).toBe(at.toLocaleString('en'));
    expect(en).toMatch(/^\d{1,2}\/\d{1,2}\/2026, \d{1,2}:\d{2}:05\s?[AP]M$/);
    setLocale('zh-CN');
    const zh = formatDateTime(stamp);
    expect(zh).toBe(at.toLocaleString('zh-CN'));
    expect(zh).toMatch(/^2026\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:05$/);
  });

  it('joins a span with an en dash, only when both ends are present', () => {
    expect(formatSpan(stamp, stamp)).toBe(`${formatDateTime(stamp)} \u2013 ${formatDateTime(stamp)}`);
    expect(formatSpan(null, stamp)).toBeNull();
    expect(formatSpan(stamp, null)).toBeNull();
  });

  it('leaves a text that is no time stamp as it is', () => {
    expect(formatDateTime('yesterday')).toBe('yesterday');
  });
});
