// The shell's two timers, kept apart from the views so they can run under a
// fake clock.

export interface PollOptions {
  periodMs: number;
  // Resolves with the answer; a rejection is ignored.
  request: () => Promise<unknown>;
  // Called with an answer only while this set-up is still the live one.
  apply: (answer: unknown) => void;
  hidden: () => boolean;
  // Hooks the focus and visibility events; returns the unhook.
  listen: (tick: () => void) => () => void;
}

// Starts a poll: no request now, one per tick, never two out at once.
// Returns the stop; an answer still out when stopped is dropped.
export function startPoll(o: PollOptions): () => void {
  let live = true;
  let inFlight = false;
  const tick = () => {
    if (!live || inFlight || o.hidden()) return;
    inFlight = true;
    o.request().then(
      (answer) => {
        inFlight = false;
        if (live) o.apply(answer);
      },
      () => {
        inFlight = false;
      },
    );
  };
  const timer = setInterval(tick, o.periodMs);
  const unlisten = o.listen(tick);
  return () => {
    live = false;
    clearInterval(timer);
    unlisten();
  };
}

// Empties a shown text after a while; the same text again keeps its timer,
// a different one starts its own.
export class ToastTimer {
  private shown = '';
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly clear: () => void,
    private readonly ms = 5_000,
  ) {}

  show(text: string): void {
    if (text === '') {
      this.cancel();
      this.shown = '';
      return;
    }
    if (text === this.shown && this.timer !== undefined) return;
    this.cancel();
    this.shown = text;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.shown = '';
      this.clear();
    }, this.ms);
  }

  cancel(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }
}
