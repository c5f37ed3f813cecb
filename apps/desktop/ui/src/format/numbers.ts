// Counts and amounts arrive as decimal texts of any size: read them as BigInt
// and group by hand, so no digit is lost above 2^53.

const decimal = /^-?[0-9]+$/;

function group(digits: string): string {
  let out = '';
  for (let i = 0; i < digits.length; i++) {
    if (i > 0 && (digits.length - i) % 3 === 0) out += ',';
    out += digits[i];
  }
  return out;
}

function formatBig(n: bigint): string {
  return n < 0n ? `-${group((-n).toString())}` : group(n.toString());
}

// Both locales group by three with a comma. A text that is not a decimal
// integer is returned as it is.
export function formatInteger(text: string): string {
  return decimal.test(text) ? formatBig(BigInt(text)) : text;
}

const units: ReadonlyArray<readonly [bigint, string]> = [
  [1_000n, 'K'],
  [1_000_000n, 'M'],
  [1_000_000_000n, 'B'],
];

// A token count in K, M or B with at most two decimals, rounded half up; a
// count that would reach 1000 of a unit moves to the next one (B is last).
export function abbreviateCount(text: string): string {
  if (!decimal.test(text)) return text;
  const t = BigInt(text);
  if (t < 1000n) return formatBig(t);
  for (const [unit, letter] of units) {
    const h = (t * 100n + unit / 2n) / unit;
    if (h >= 100_000n && letter !== 'B') continue;
    const fraction = (h % 100n).toString().padStart(2, '0').replace(/0+$/, '');
    return `${formatBig(h / 100n)}${fraction ? `.${fraction}` : ''}${letter}`;
  }
  return formatBig(t); // not reached: B takes every remaining count
}
