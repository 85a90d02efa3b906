// Job logs kept compactly, and the job graph's columns. A log line is "<epoch ms>\t<kind>\t<text>" or a
// bare line (output, no time).
import type { Job } from './api';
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

// A whole log text as lines (empty lines dropped, control sequences stripped).
export function parseLog(text: string): LogLine[] {
  const lines = new LogLines();
  lines.append(text, true);
  const out: LogLine[] = [];
  for (let i = 0; i < lines.count; i++) out.push(lines.line(i));
  return out;
}

// The jobs by column: 0 for a job that needs no job of the run, else one past the furthest job it needs.
// A job's column is set to 0 before its needs are followed, so needs that loop back end there.
export function columns<T extends Pick<Job, 'key' | 'needs'>>(jobs: T[]): T[][] {
  const byKey = new Map(jobs.map((j) => [j.key, j] as const));
  const memo = new Map<string, number>();
  const col = (j: T): number => {
    const known = memo.get(j.key);
    if (known !== undefined) return known;
    memo.set(j.key, 0);
    let c = 0;
    for (const need of j.needs ?? []) {
      const dep = byKey.get(need);
      if (dep) c = Math.max(c, col(dep) + 1);
    }
    memo.set(j.key, c);
    return c;
  };
  const out: T[][] = [];
  for (const j of jobs) (out[col(j)] ??= []).push(j);
  return out.filter((c) => c.length > 0);
}

// The job shown when the user chose none: the first running, else the first failed, else the last with a
// log, else the first.
export function defaultJob<T extends Pick<Job, 'state' | 'log_bytes'>>(jobs: T[]): T | undefined {
  return (
    jobs.find((j) => j.state === 'running') ??
    jobs.find((j) => j.state === 'failed') ??
    [...jobs].reverse().find((j) => j.log_bytes > 0) ??
    jobs[0]
  );
}
