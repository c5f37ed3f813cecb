import { describe, expect, it } from 'vitest';
import * as schemas from '../src/core/schemas';
import { z } from '../src/core/zod';
import { golden } from './helpers';

// The page's policy forbids eval and new Function; the schemas must never
// need them. Checked here by making Function throw while answers are parsed.
describe('schemas run without code generation', () => {
  it('parses the largest answers with Function disabled', () => {
    expect(z.config().jitless).toBe(true);
    const real = globalThis.Function;
    let attempts = 0;
    const trap = new Proxy(real, {
      apply() {
        attempts++;
        throw new EvalError('blocked');
      },
      construct() {
        attempts++;
        throw new EvalError('blocked');
      },
    });
    globalThis.Function = trap;
    try {
      for (let i = 0; i < 3; i++) {
        expect(schemas.bootstrap.safeParse(golden('app_bootstrap.json').data).success).toBe(true);
        expect(schemas.agentProfile.array().safeParse(golden('profiles_get.json').data).success).toBe(true);
      }
    } finally {
      globalThis.Function = real;
    }
    expect(attempts).toBe(0);
  });
});
