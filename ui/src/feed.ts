// The change feed: one long poll per page that tells every subscribed view when to fetch again.
type Poll = (after: number, signal: AbortSignal) => Promise<{ seq: number }>;

export const RETRY_MS = 3000;

export class ChangeFeed {
  seq = 0;
  version = 0;
  private subscribers = new Set<(version: number) => void>();
  private running = false;
  private current: AbortController | null = null;
  // Set when the page went hidden since the last poll: coming back owes every view one fetch.
  private missed = false;
  private wake: (() => void) | null = null;
  private poll: Poll;
  private doc: Document;
  // Before its first poll the feed starts from the sequence the views' first answers were read at, rather
  // than from 0, which the engine answers at once and so would have every view fetch its first answer twice.
  private firsts: Promise<number | undefined>[] = [];
  private unsequenced = false;
  private polled = false;

  constructor(poll: Poll, doc: Document = document) {
    this.poll = poll;
    this.doc = doc;
    doc.addEventListener('visibilitychange', () => {
      if (this.hidden()) {
        this.missed = true;
        this.current?.abort();
      } else {
        this.rouse();
      }
    });
  }

  subscribe(fn: (version: number) => void): () => void {
    this.subscribers.add(fn);
    if (!this.running) void this.loop();
    return () => {
      this.subscribers.delete(fn);
      // A view that goes away while another comes in (a change of page) keeps the poll open.
      setTimeout(() => {
        if (this.subscribers.size === 0) {
          this.current?.abort();
          this.rouse();
        }
      }, 0);
    };
  }

  // A view's first fetch: the sequence its answer was read at, or undefined for an answer that carries none
  // (then the feed cannot know what the view has missed, and starts from 0 as before). Ignored once the feed
  // has polled: from then on its own sequence is the one the views' fetches follow.
  first(seq: Promise<number | undefined> | undefined): void {
    if (this.polled) return;
    if (seq === undefined) this.unsequenced = true;
    else this.firsts.push(seq.catch(() => undefined));
  }

  // The least of the views' first sequences, waited for before the first poll; 0 when any view lacks one.
  private async startingSeq(): Promise<number> {
    // The views drawn in the same pass hand in their first fetches after subscribing.
    await Promise.resolve();
    let least = Infinity;
    while (!this.unsequenced && this.firsts.length > 0) {
      const waiting = this.firsts;
      this.firsts = [];
      for (const s of await Promise.all(waiting)) {
        if (s === undefined) this.unsequenced = true;
        else least = Math.min(least, s);
      }
    }
    this.firsts = [];
    return this.unsequenced || least === Infinity ? 0 : least;
  }

  private hidden(): boolean {
    return this.doc.visibilityState === 'hidden';
  }

  private rouse(): void {
    const w = this.wake;
    this.wake = null;
    w?.();
  }

  private bump(): void {
    this.version += 1;
    for (const fn of [...this.subscribers]) fn(this.version);
  }

  // Waits until rouse(): the page is visible again, or the last subscriber went away.
  private pause(): Promise<void> {
    return new Promise((resolve) => {
      this.wake = resolve;
    });
  }

  private async loop(): Promise<void> {
    this.running = true;
    try {
      if (!this.polled) {
        const seq = await this.startingSeq();
        this.polled = true;
        if (this.seq === 0) this.seq = seq;
      }
      while (this.subscribers.size > 0) {
        if (this.hidden()) {
          this.missed = true;
          await this.pause();
          continue;
        }
        if (this.missed) {
          this.missed = false;
          this.bump();
        }
        const ctl = new AbortController();
        this.current = ctl;
        try {
          const answer = await this.poll(this.seq, ctl.signal);
          if (answer.seq !== this.seq) {
            this.seq = answer.seq;
            this.bump();
          }
        } catch {
          // An abort (hidden page, last view gone) counts as a failure like any other.
          if (this.subscribers.size === 0) break;
          await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
        } finally {
          this.current = null;
        }
      }
    } finally {
      this.running = false;
    }
  }
}
