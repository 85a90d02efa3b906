// The log's rows, written straight into their own element, grouped in blocks the browser may skip laying out.
import { clockTime } from './format';
import type { LogLines } from './log';

export const SHOWN_LINES = 4000;
// Rows drawn in one frame: a catch-up of thousands of rows is spread over frames, so the page stays
// responsive (a frame at least every 100 ms) while a fast job writes.
export const ROWS_PER_FRAME = 800;

// The time column's text, made once per second of the log rather than once per line.
let lastSecond = -1;
let lastClock = '';
function clockOf(at: number): string {
  if (at === 0) return '';
  const second = Math.floor(at / 1000);
  if (second !== lastSecond) {
    lastSecond = second;
    lastClock = clockTime(at);
  }
  return lastClock;
}

function rowOf(lines: LogLines, i: number): HTMLElement {
  const row = document.createElement('div');
  const { at, kind, text: t } = lines.line(i);
  row.className = kind === 's' || kind === 'e' || kind === 'w' || kind === 'x' ? `line k-${kind}` : 'line';
  const time = document.createElement('span');
  time.className = 'time';
  time.textContent = clockOf(at);
  const text = document.createElement('span');
  text.className = 'text';
  text.textContent = kind === 's' ? `▸ ${t}` : t === '' ? ' ' : t;
  row.append(time, text);
  return row;
}

// Rows are grouped in blocks, and the style sheet lets the browser skip blocks that are off screen: a
// paint of the last 4000 rows then lays out about what is visible, and a frame's cost does not grow with
// the rows kept (one skipped block stands for a hundred rows).
const BLOCK_ROWS = 100;

function blockOf(lines: LogLines, from: number, to: number): HTMLElement {
  const block = document.createElement('div');
  block.className = 'block';
  for (let i = from; i < to; i++) block.append(rowOf(lines, i));
  return block;
}

// The rows are written straight into their own element: an answer adds rows at the end (and drops those
// above the last 4000) without touching the rows already shown.
export class Rows {
  from = 0; // the first line on screen
  to = 0; // one past the last
  constructor(
    private el: HTMLElement,
    private lines: LogLines,
  ) {}

  reset(): void {
    this.el.replaceChildren();
    this.from = this.to = 0;
  }

  // Draws what changed, at most `budget` rows: when more is owed, the last rows come first and the ones above
  // them follow on later calls. Answers whether rows are still owed.
  update(all: boolean, budget = Infinity): boolean {
    const count = this.lines.count;
    const want = all ? 0 : Math.max(0, count - SHOWN_LINES);
    if (want >= this.to || count - this.to > budget) {
      this.el.replaceChildren();
      this.from = this.to = Math.max(want, count - budget);
    }
    const left = budget - (count - this.to);
    if (this.to < count) {
      let i = this.to;
      const last = this.el.lastElementChild;
      if (last && last.childElementCount < BLOCK_ROWS) {
        const end = Math.min(count, i + BLOCK_ROWS - last.childElementCount);
        const frag = document.createDocumentFragment();
        for (; i < end; i++) frag.append(rowOf(this.lines, i));
        last.append(frag);
      }
      const frag = document.createDocumentFragment();
      for (; i < count; i += BLOCK_ROWS) frag.append(blockOf(this.lines, i, Math.min(count, i + BLOCK_ROWS)));
      this.el.append(frag);
      this.to = count;
    }
    // The rows that scrolled out above the last 4000: whole blocks, then part of the first.
    while (this.from < want) {
      const first = this.el.firstElementChild!;
      const n = first.childElementCount;
      if (this.from + n <= want) {
        first.remove();
        this.from += n;
      } else {
        const range = document.createRange();
        range.setStart(first, 0);
        range.setEnd(first, want - this.from);
        range.deleteContents();
        this.from = want;
      }
    }
    return this.fill(all, left);
  }

  // Draws up to `budget` of the owed rows above those shown, without taking new lines. Answers whether rows
  // are still owed.
  fill(all: boolean, budget: number): boolean {
    const want = all ? 0 : Math.max(0, this.to - SHOWN_LINES);
    if (this.from > want && budget > 0) {
      const start = Math.max(want, this.from - budget);
      const frag = document.createDocumentFragment();
      for (let i = start; i < this.from; i += BLOCK_ROWS)
        frag.append(blockOf(this.lines, i, Math.min(this.from, i + BLOCK_ROWS)));
      this.el.prepend(frag);
      this.from = start;
    }
    return this.from > want;
  }
}
