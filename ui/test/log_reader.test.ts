import { describe, expect, it } from 'vitest';
import { LOG_CHUNK, type LogAnswer, LogLines } from '../src/log';
import { LIVE_WAIT_S, LogReader } from '../src/log_reader';

// A job's log as the engine serves it (ASCII only, so characters are bytes): at most LOG_CHUNK bytes an
// answer, cut back to the last line end when more follows; a read at the end of a job still writing is held
// until it writes or ends, as the engine's long poll holds it.
class FakeEngine {
  text = '';
  finished = false;
  reads: { offset: number; wait: number }[] = [];
  // Reads that fail, by the number of the read (from 0).
  failing = new Set<number>();
  // Reads from below this offset wait until open() (the end read ahead is then the first to answer).
  gateBelow = -1;
  open: () => void = () => {};
  private gate = new Promise<void>((r) => (this.open = r));
  private held: (() => void)[] = [];

  read = async (offset: number, wait: number, signal: AbortSignal): Promise<LogAnswer> => {
    const n = this.reads.length;
    this.reads.push({ offset, wait });
    await Promise.resolve();
    if (offset < this.gateBelow) await this.gate;
    if (this.failing.has(n)) throw new Error('the engine answered 502');
    while (offset >= this.text.length && !this.finished && wait > 0) {
      await new Promise<void>((resolve, reject) => {
        this.held.push(resolve);
        signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      });
    }
    const size = this.text.length;
    let end = Math.min(size, offset + LOG_CHUNK);
    if (end < size) end = this.text.lastIndexOf('\n', end - 1) + 1 || end;
    return { offset: end, text: this.text.slice(offset, end), done: this.finished && end >= size };
  };

  write(s: string) {
    this.text += s;
    this.wake();
  }
  finish() {
    this.finished = true;
    this.wake();
  }
  private wake() {
    const h = this.held;
    this.held = [];
    for (const w of h) w();
  }
}

function start(engine: FakeEngine, finished = false) {
  const seen = { draws: 0, errors: [] as (string | undefined)[] };
  const lines = new LogLines();
  const reader = new LogReader(
    engine.read,
    lines,
    finished,
    engine.text.length,
    { draw: () => seen.draws++, error: (m) => seen.errors.push(m) },
    0,
  );
  const ended = reader.start();
  return { reader, lines, seen, ended };
}

const texts = (l: LogLines | null) => Array.from({ length: l?.count ?? 0 }, (_, i) => l!.line(i).text);
const numbered = (from: number, to: number) => {
  let s = '';
  for (let i = from; i < to; i++) s += `1700000000000\to\tline ${i} ${'x'.repeat(60)}\n`;
  return s;
};
const upTo = (to: number, from = 0) =>
  Array.from({ length: to - from }, (_, i) => `line ${from + i} ${'x'.repeat(60)}`);

// Waits (in turns of the event loop, never a fixed time) until `done` holds.
async function until(what: string, done: () => boolean) {
  for (let i = 0; i < 10_000 && !done(); i++) await new Promise((r) => setTimeout(r, 0));
  if (!done()) throw new Error(`never came: ${what}`);
}

describe('the log reader', () => {
  it('reads a live job from the start, each read from the end of the answer before, until the job ends', async () => {
    const engine = new FakeEngine();
    engine.write(numbered(0, 3));
    const { lines, seen, ended } = start(engine);
    await until('the first lines', () => lines.count === 3);
    // A line not yet ended waits for its end.
    engine.write(numbered(3, 5) + '1700000000000\to\tpart');
    await until('the next lines', () => lines.count === 5);
    engine.write(' of a line\n');
    await until('the whole line', () => lines.count === 6);
    const draws = seen.draws;
    engine.finish();
    await ended;
    expect(texts(lines)).toEqual([...upTo(5), 'part of a line']);
    expect(seen.errors).toEqual([]);
    // The end of the job adds no line: nothing more to draw.
    expect(seen.draws).toBe(draws);
    // Each read starts where the answer before it ended, and a live job's reads may be held by the engine.
    let offset = 0;
    for (const r of engine.reads) {
      expect(r.offset).toBeGreaterThanOrEqual(offset);
      expect(r.wait).toBe(LIVE_WAIT_S);
      offset = r.offset;
    }
  });

  it('reads a long log in answers of the engine’s size, drawing what it read', async () => {
    const engine = new FakeEngine();
    engine.write(numbered(0, 12_000)); // about three answers
    const { lines, seen, ended } = start(engine);
    engine.finish();
    await ended;
    expect(seen.draws).toBeGreaterThan(0);
    expect(texts(lines)).toEqual(upTo(12_000));
    expect(engine.reads.length).toBeGreaterThanOrEqual(3);
  });

  it('tries a failed read again from the same offset, and says when the log works again', async () => {
    const engine = new FakeEngine();
    engine.write(numbered(0, 4));
    engine.failing = new Set([1, 2]);
    const { lines, seen, ended } = start(engine);
    await until('the first lines', () => lines.count === 4);
    engine.write(numbered(4, 6));
    engine.finish();
    await ended;
    expect(texts(lines)).toEqual(upTo(6));
    expect(seen.errors).toEqual(['the engine answered 502', 'the engine answered 502', undefined]);
    const after = engine.reads.slice(1).map((r) => r.offset);
    expect(after.slice(0, 3)).toEqual([after[0], after[0], after[0]]);
  });

  it('shows a finished long log’s end before the reading from the start gets there, then the lines from the start', async () => {
    const engine = new FakeEngine();
    const total = 20_000; // about six answers
    engine.write(numbered(0, total));
    engine.finish();
    engine.gateBelow = 4 * LOG_CHUNK;
    const { reader, lines, seen, ended } = start(engine, true);
    expect(reader.tailing).toBe(true);
    await until('the end read ahead', () => reader.tail !== null);
    expect(lines.count).toBe(0);
    expect(seen.draws).toBe(1);
    const tail = texts(reader.tail);
    expect(tail.length).toBeGreaterThan(0);
    expect(tail).toEqual(upTo(total, total - tail.length));
    // The reads ahead are of a finished log: none is held.
    expect(engine.reads.every((r) => r.wait === 0)).toBe(true);
    engine.open();
    await ended;
    expect(reader.tailing).toBe(false);
    expect(reader.tail).toBeNull();
    expect(texts(lines)).toEqual(upTo(total));
    expect(seen.errors).toEqual([]);
  });

  it('gives the end read ahead up for good when the viewer asks for every line', async () => {
    const engine = new FakeEngine();
    engine.write(numbered(0, 20_000));
    engine.finish();
    engine.gateBelow = 4 * LOG_CHUNK;
    const { reader, lines, seen, ended } = start(engine, true);
    reader.dropTail();
    engine.open();
    await ended;
    expect(lines.count).toBe(20_000);
    // The end came after the viewer gave it up: it is never drawn.
    expect(seen.draws).toBeGreaterThan(0);
    expect(reader.tailing).toBe(false);
    expect(reader.tail).toBeNull();
  });

  it('asks for nothing and tells nothing once stopped', async () => {
    const engine = new FakeEngine();
    engine.write(numbered(0, 2));
    const { reader, lines, seen, ended } = start(engine);
    await until('the first lines', () => lines.count === 2);
    await until('the held read', () => engine.reads.length === 2);
    const draws = seen.draws;
    reader.stop();
    await ended;
    engine.write(numbered(2, 4));
    engine.finish();
    expect(engine.reads.length).toBe(2);
    expect(lines.count).toBe(2);
    expect(seen.draws).toBe(draws);
    expect(seen.errors).toEqual([]);
  });
});
