// Job logs kept compactly, and read ahead. A log line is "<epoch ms>\t<kind>\t<text>" or a
// bare line (output, no time).
import { stripAnsi } from './format';

export interface LogLine {
  at: number;
  kind: string;
  text: string;
}

// The lines of one job's log. The answers' texts are kept as they came (one string per answer) and a line
// is only where it starts and ends in its answer: reading an answer finds its line feeds and nothing else,
// so a million lines cost two typed arrays. A line's time, kind and text are read out (and its control
// sequences stripped) only when it is shown.
export class LogLines {
  count = 0;
  private start = new Uint32Array(1024);
  private end = new Uint32Array(1024);
  private chunks: string[] = [];
  // The index of each chunk's first line, ascending: a line's chunk is found by bisection.
  private firsts: number[] = [];
  // The end of the last answer when it stopped inside a line: held until the line is complete.
  private tail = '';

  // Adds an answer's text; `done` (the job wrote its last byte) also takes an unterminated last line.
  // Answers the number of lines added.
  append(text: string, done = false): number {
    let s = this.tail + text;
    this.tail = '';
    if (!done && s.length > 0 && s.charCodeAt(s.length - 1) !== 10) {
      const nl = s.lastIndexOf('\n');
      this.tail = s.slice(nl + 1);
      s = s.slice(0, nl + 1);
    }
    if (s.length === 0) return 0;
    const before = this.count;
    let start = this.start;
    let end = this.end;
    let n = before;
    let a = 0;
    while (a < s.length) {
      let b = s.indexOf('\n', a);
      if (b < 0) b = s.length;
      if (b > a) {
        if (n === start.length) {
          this.grow(n);
          start = this.start;
          end = this.end;
        }
        start[n] = a;
        end[n] = b;
        n++;
      }
      a = b + 1;
    }
    if (n > before) {
      this.chunks.push(s);
      this.firsts.push(before);
    }
    this.count = n;
    return n - before;
  }

  atOf(i: number): number {
    return this.line(i).at;
  }
  kindOf(i: number): string {
    return this.line(i).kind;
  }
  textOf(i: number): string {
    return this.line(i).text;
  }

  // One line read out of its answer: "<epoch ms>\t<kind>\t<text>", or a bare line of output.
  line(i: number): LogLine {
    const s = this.chunks[this.chunkOf(i)];
    const a = this.start[i];
    const b = this.end[i];
    const tab = s.indexOf('\t', a);
    if (tab >= 0 && tab < b) {
      const second = s.indexOf('\t', tab + 1);
      if (second >= 0 && second < b)
        return {
          at: Number(s.slice(a, tab)) || 0,
          kind: s.slice(tab + 1, second),
          text: stripAnsi(s.slice(second + 1, b)),
        };
    }
    return { at: 0, kind: 'o', text: stripAnsi(s.slice(a, b)) };
  }

  private chunkOf(i: number): number {
    const f = this.firsts;
    let lo = 0;
    let hi = f.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (f[mid] <= i) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  private grow(used: number): void {
    const twice = (old: Uint32Array) => {
      const next = new Uint32Array(old.length * 2);
      next.set(old.subarray(0, used));
      return next;
    };
    this.start = twice(this.start);
    this.end = twice(this.end);
  }
}

// The engine hands out at most this many bytes of log in one answer, cut back to the last line end inside
// them unless none is there or the answer reaches the end of the file.
export const LOG_CHUNK = 262_144;
// Reads asked ahead start this far before the end of the one before, so the line that straddles a read's
// end is still whole in the next read.
export const LOG_OVERLAP = 8192;

export interface LogAnswer {
  offset: number;
  text: string;
  done: boolean;
}

// The index in `text` after its first `bytes` bytes of UTF-8, or -1 when that cannot be told for sure: the
// text runs out, the count ends inside a character, or a U+FFFD stands in for bytes of unknown length.
export function indexAfterBytes(text: string, bytes: number): number {
  let b = 0;
  let i = 0;
  while (b < bytes) {
    if (i >= text.length) return -1;
    const u = text.charCodeAt(i);
    if (u < 0x80) b += 1;
    else if (u < 0x800) b += 2;
    else if (u >= 0xd800 && u <= 0xdbff) {
      b += 4;
      i++;
    } else if (u === 0xfffd) return -1;
    else b += 3;
    i++;
  }
  return b === bytes ? i : -1;
}

interface Ahead {
  from: number;
  answer?: LogAnswer | null; // null: the read failed
  wait?: Promise<void>;
}

// A finished job's log read ahead: one read per stretch of the file, several at once, so the whole log is
// not a chain of answers each waiting for the one before. `take(offset)` answers what the engine would for
// that offset, or a shorter run of its whole lines, cut out of a read made ahead; when no read ahead holds
// that offset on a line start that can be told exactly (a read failed, a line longer than the overlap, a
// U+FFFD before the cut), it answers null and the caller asks the engine itself. Lines therefore come out
// exactly as reading the log from 0 one answer after the other gives them.
export class LogAhead {
  private reads: Ahead[] = [];
  private next = 0; // the first read not yet asked for
  private first = 0; // reads before this one are used up and let go

  // `size`: the log's length as far as known (more may follow; less only wastes reads).
  constructor(
    private read: (offset: number) => Promise<LogAnswer>,
    size: number,
    private inFlight = 4,
    chunk = LOG_CHUNK,
    overlap = LOG_OVERLAP,
  ) {
    const step = chunk - overlap;
    for (let from = 0; from === 0 || from + overlap < size; from += step) this.reads.push({ from });
  }

  async take(offset: number): Promise<LogAnswer | null> {
    let k = this.first;
    while (k + 1 < this.reads.length && this.reads[k + 1].from <= offset) k++;
    for (let i = this.first; i < k; i++) this.reads[i] = { from: this.reads[i].from };
    this.first = k;
    const r = this.reads[k];
    if (!r || r.from > offset) return null;
    this.ask();
    await r.wait;
    const a = r.answer;
    if (!a || offset >= a.offset) return null;
    if (offset === r.from) return a;
    const i = indexAfterBytes(a.text, offset - r.from);
    if (i <= 0 || a.text.charCodeAt(i - 1) !== 10) return null;
    return { offset: a.offset, text: a.text.slice(i), done: a.done };
  }

  // The log's last lines ahead of the rest: the last stretch from its first line start on, when that
  // stretch reaches the end of the log. Null when the log is one stretch, the stretch ends before the end
  // (the log grew past the size known) or holds no line start.
  async last(): Promise<LogAnswer | null> {
    const r = this.reads[this.reads.length - 1];
    if (this.reads.length < 2) return null;
    this.start(r);
    await r.wait;
    const a = r.answer;
    const nl = a?.done ? a.text.indexOf('\n') : -1;
    if (!a || nl < 0) return null;
    return { offset: a.offset, text: a.text.slice(nl + 1), done: true };
  }

  // Keeps `inFlight` reads asked for ahead of the one in use.
  private ask(): void {
    this.next = Math.max(this.next, this.first);
    while (this.next < this.reads.length && this.next < this.first + this.inFlight) this.start(this.reads[this.next++]);
  }

  private start(r: Ahead): void {
    if (!r.wait)
      r.wait = this.read(r.from).then(
        (a) => {
          r.answer = a;
        },
        () => {
          r.answer = null;
        },
      );
  }
}

// A whole log text as lines (empty lines dropped, control sequences stripped).
export function parseLog(text: string): LogLine[] {
  const lines = new LogLines();
  lines.append(text, true);
  const out: LogLine[] = [];
  for (let i = 0; i < lines.count; i++) out.push(lines.line(i));
  return out;
}
