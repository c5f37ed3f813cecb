import { describe, expect, it } from 'vitest';
import { draftFields } from '../src/dialogs/draftFields';

describe('the saved draft and what the user typed', () => {
  const draft = { key: 'sk-saved', model: 'saved-model' };
  it.each([
    ['nothing typed: the draft fills both', { key: false, model: false }, { key: 'sk-saved', model: 'saved-model' }],
    ['key typed: the typing wins', { key: true, model: false }, { key: undefined, model: 'saved-model' }],
    ['both typed: the draft changes nothing', { key: true, model: true }, { key: undefined, model: undefined }],
  ])('%s', (_n, typed, taken) => {
    expect(draftFields(draft, typed)).toEqual(taken);
  });
});
