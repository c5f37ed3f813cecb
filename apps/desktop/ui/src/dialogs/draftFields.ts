// Which of the saved draft's values the editor takes: the draft arrives
// asynchronously, and whatever the user has typed by then wins over it.
export interface DraftFields {
  key: boolean;
  model: boolean;
}

// The draft's values for the fields not yet typed in; undefined keeps a field.
export function draftFields(draft: { key: string; model: string }, typed: DraftFields): { key?: string; model?: string } {
  return {
    key: typed.key ? undefined : draft.key,
    model: typed.model ? undefined : draft.model,
  };
}
