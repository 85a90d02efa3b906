// Job logs kept compactly, and the job graph's columns. A log line is "<epoch ms>\t<kind>\t<text>" or a
// bare line (output, no time).
import type { Job } from './api';
import { stripAnsi } from './format';

export interface LogLine {
  at: number;
  kind: string;
  text: string;
}

// The lines of one job's log. The answers' texts are kept as they came (one string per answer) with the
// lines as offsets into them, so a million lines cost a few typed arrays rather than a million objects;
// a line's text is cut out (and its control sequences stripped) only when it is shown.
export class LogLines {
  count = 0;
  private at = new Float64Array(1024);
  private kind = new Uint8Array(1024);
  private chunkOf = new Uint32Array(1024);
  private start = new Uint32Array(1024);
  private end = new Uint32Array(1024);
  private chunks: string[] = [];
  private kinds: string[] = ['o'];
  private kindIds = new Map<string, number>([['o', 0]]);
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
    const chunk = this.chunks.push(s) - 1;
    let tab = -2; // the first tab at or after the line's start (-1: none left), found once per chunk position
    let a = 0;
    while (a < s.length) {
      let b = s.indexOf('\n', a);
      if (b < 0) b = s.length;
      if (b > a) {
        if (tab !== -1 && tab < a) tab = s.indexOf('\t', a);
        let at = 0;
        let kind = 0;
        let from = a;
        if (tab >= 0 && tab < b) {
          const second = s.indexOf('\t', tab + 1);
          if (second >= 0 && second < b) {
            at = Number(s.slice(a, tab)) || 0;
            kind = this.kindId(s.slice(tab + 1, second));
            from = second + 1;
            tab = s.indexOf('\t', second + 1);
          } else {
            tab = second; // no tab between, so this is the first at or after the next line's start
          }
        }
        this.push(at, kind, chunk, from, b);
      }
      a = b + 1;
    }
    return this.count - before;
  }

  atOf(i: number): number {
    return this.at[i];
  }
  kindOf(i: number): string {
    return this.kinds[this.kind[i]];
  }
  textOf(i: number): string {
    return stripAnsi(this.chunks[this.chunkOf[i]].slice(this.start[i], this.end[i]));
  }
  line(i: number): LogLine {
    return { at: this.atOf(i), kind: this.kindOf(i), text: this.textOf(i) };
  }

  private kindId(k: string): number {
    let id = this.kindIds.get(k);
    if (id === undefined) {
      if (this.kinds.length >= 255) return 0;
      id = this.kinds.push(k) - 1;
      this.kindIds.set(k, id);
    }
    return id;
  }

  private push(at: number, kind: number, chunk: number, from: number, to: number): void {
    if (this.count === this.at.length) {
      const grow = <T extends Float64Array | Uint8Array | Uint32Array>(old: T): T => {
        const next = new (old.constructor as new (n: number) => T)(old.length * 2);
        next.set(old);
        return next;
      };
      this.at = grow(this.at);
      this.kind = grow(this.kind);
      this.chunkOf = grow(this.chunkOf);
      this.start = grow(this.start);
      this.end = grow(this.end);
    }
    const i = this.count++;
    this.at[i] = at;
    this.kind[i] = kind;
    this.chunkOf[i] = chunk;
    this.start[i] = from;
    this.end[i] = to;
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
