// Puts channel messages back into send order and checks each one. A raw
// message without a valid index is dropped; one that arrives early waits for
// its predecessors; a message whose content fails `accept` is dropped without
// a word but still counts, so the ones after it are not held back.

export function orderedReceiver<T>(accept: (message: unknown) => T | undefined, deliver: (message: T) => void) {
  let next = 0;
  const early = new Map<number, unknown>();

  const emit = (message: unknown) => {
    const checked = accept(message);
    if (checked !== undefined) deliver(checked);
  };

  return (raw: unknown): void => {
    if (typeof raw !== 'object' || raw === null) return;
    const { index, message } = raw as { index?: unknown; message?: unknown };
    if (typeof index !== 'number' || !Number.isSafeInteger(index) || index < next || early.has(index)) return;
    if (index !== next) {
      early.set(index, message);
      return;
    }
    emit(message);
    next++;
    while (early.has(next)) {
      const waiting = early.get(next);
      early.delete(next);
      emit(waiting);
      next++;
    }
  };
}
