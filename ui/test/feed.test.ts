import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ChangeFeed, RETRY_MS } from '../src/feed';

// A long poll the test answers by hand.
class Engine {
  calls: { after: number; signal: AbortSignal; resolve: (seq: number) => void; reject: (e: unknown) => void }[] = [];
  poll = (after: number, signal: AbortSignal) =>
    new Promise<{ seq: number }>((resolve, reject) => {
      signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      this.calls.push({ after, signal, resolve: (seq) => resolve({ seq }), reject });
    });
  get last() {
    return this.calls[this.calls.length - 1];
  }
}

let visibility: DocumentVisibilityState = 'visible';
function setVisibility(v: DocumentVisibilityState) {
  visibility = v;
  document.dispatchEvent(new Event('visibilitychange'));
}

beforeEach(() => {
  vi.useFakeTimers();
  visibility = 'visible';
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
});

afterEach(() => {
  vi.useRealTimers();
});

const flush = () => vi.advanceTimersByTimeAsync(0);

describe('the change feed', () => {
  it('adopts the engine sequence and tells every subscriber once per move', async () => {
    const engine = new Engine();
    const feed = new ChangeFeed(engine.poll);
    const a: number[] = [];
    const b: number[] = [];
    feed.subscribe((v) => a.push(v));
    feed.subscribe((v) => b.push(v));
    await flush();
    expect(engine.calls.map((c) => c.after)).toEqual([0]);
    engine.last.resolve(41);
    await flush();
    expect(feed.seq).toBe(41);
    expect(a).toEqual([1]);
    expect(b).toEqual([1]);
    expect(engine.last.after).toBe(41);
    // The wait ran out with nothing new: no version move.
    engine.last.resolve(41);
    await flush();
    expect(a).toEqual([1]);
    engine.last.resolve(42);
    await flush();
    expect(a).toEqual([1, 2]);
    expect(engine.calls.map((c) => c.after)).toEqual([0, 41, 41, 42]);
  });

  it('waits 3 s after a failure before polling again', async () => {
    const engine = new Engine();
    const feed = new ChangeFeed(engine.poll);
    feed.subscribe(() => {});
    await flush();
    engine.last.reject(new Error('down'));
    await flush();
    expect(engine.calls.length).toBe(1);
    await vi.advanceTimersByTimeAsync(RETRY_MS - 1);
    expect(engine.calls.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(engine.calls.length).toBe(2);
    expect(engine.last.after).toBe(0);
  });

  it('makes no request while hidden; visible again, one version move and polling from the last sequence', async () => {
    const engine = new Engine();
    const feed = new ChangeFeed(engine.poll);
    const seen: number[] = [];
    feed.subscribe((v) => seen.push(v));
    await flush();
    engine.last.resolve(7);
    await flush();
    expect(seen).toEqual([1]);
    const open = engine.last;
    setVisibility('hidden');
    await flush();
    expect(open.signal.aborted).toBe(true);
    // An hour hidden: nothing at all.
    await vi.advanceTimersByTimeAsync(3600_000);
    expect(engine.calls.length).toBe(2);
    expect(seen).toEqual([1]);
    setVisibility('visible');
    await flush();
    expect(seen).toEqual([1, 2]);
    expect(engine.calls.length).toBe(3);
    expect(engine.last.after).toBe(7);
    // A change inside the next long poll still moves the views.
    engine.last.resolve(8);
    await flush();
    expect(seen).toEqual([1, 2, 3]);
  });

  it('back within the retry delay, still one move and one poll', async () => {
    const engine = new Engine();
    const feed = new ChangeFeed(engine.poll);
    const seen: number[] = [];
    feed.subscribe((v) => seen.push(v));
    await flush();
    setVisibility('hidden');
    await flush();
    setVisibility('visible');
    await vi.advanceTimersByTimeAsync(RETRY_MS);
    expect(seen).toEqual([1]);
    expect(engine.calls.length).toBe(2);
    expect(engine.last.after).toBe(0);
  });

  it('stops when the last subscriber goes, keeps its sequence, and a page change keeps the poll open', async () => {
    const engine = new Engine();
    const feed = new ChangeFeed(engine.poll);
    const off = feed.subscribe(() => {});
    await flush();
    engine.last.resolve(5);
    await flush();
    const open = engine.last;
    // One view leaves while the next arrives.
    off();
    const off2 = feed.subscribe(() => {});
    await flush();
    expect(open.signal.aborted).toBe(false);
    off2();
    await flush();
    expect(open.signal.aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(engine.calls.length).toBe(2);
    feed.subscribe(() => {});
    await flush();
    expect(engine.calls.length).toBe(3);
    expect(engine.last.after).toBe(5);
    expect(feed.version).toBe(1);
  });

  // The views' first fetches: the sequence each answer carries, undefined for an answer that carries none,
  // 'fails' for a fetch that fails.
  it.each([
    [[5], 5],
    [[7, 4], 4],
    [[7, undefined], 0],
    [['fails'], 0],
  ] as [(number | undefined | 'fails')[], number][])(
    'the first poll after first answers %j is from %i',
    async (firsts, from) => {
      const engine = new Engine();
      const feed = new ChangeFeed(engine.poll);
      const seen: number[] = [];
      feed.subscribe((v) => seen.push(v));
      const settle: (() => void)[] = [];
      for (const f of firsts) {
        if (f === undefined) {
          feed.first(undefined);
          continue;
        }
        feed.first(
          new Promise<number | undefined>((resolve, reject) =>
            settle.push(() => (f === 'fails' ? reject(new Error('down')) : resolve(f))),
          ),
        );
      }
      await flush();
      // A view that carries a sequence is waited for.
      if (settle.length === firsts.length) expect(engine.calls.length).toBe(0);
      for (const s of settle) s();
      await flush();
      expect(engine.calls.map((c) => c.after)).toEqual([from]);
      // The views' answers are as new as the sequence the feed starts from: none fetches again.
      expect(seen).toEqual([]);
      // A later view's first sequence changes nothing.
      feed.first(Promise.resolve(99));
      engine.last.resolve(from + 1);
      await flush();
      expect(engine.calls.map((c) => c.after)).toEqual([from, from + 1]);
    },
  );
});
