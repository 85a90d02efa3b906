// One job's log read from the engine into its lines: the read loop (each read asked for before the answer
// before it is taken in), the retry after a failure, and a finished job's end read ahead of the rest.
import { errorText } from './api';
import { LOG_CHUNK, LogAhead, type LogAnswer, LogLines } from './log';

// `wait`: how many seconds the engine may hold the answer while the job writes nothing new.
export type ReadLog = (offset: number, wait: number, signal: AbortSignal) => Promise<LogAnswer>;

export interface LogReaderHooks {
  // New lines (or the end read ahead, or its going) are due to be drawn.
  draw: () => void;
  // The reading failed with this message, or works again (undefined).
  error: (message: string | undefined) => void;
}

export const LIVE_WAIT_S = 25;
export const RETRY_MS = 3000;
// The engine sends at most 256 KiB an answer; one this long (in characters) leaves more to read.
const CATCH_UP_CHARS = 200_000;
const CATCH_UP_PAINT_MS = 500;

export class LogReader {
  // A finished job's last lines, read ahead of the rest and drawn until the reading from the start has
  // caught up with them: null until they have come.
  tail: LogLines | null = null;
  // Whether the end read ahead stands for the log: from the start until the reading has caught up, or the
  // read ahead had nothing to show, or the viewer asked for every line.
  tailing: boolean;
  // While catching up, what is drawn is soon drawn again further on: only the rows at the end are worth
  // drawing, and the ones above them wait until the reading has caught up.
  behind = false;
  private ctl = new AbortController();
  private gone = false;
  private asked = 0;
  // A finished job writes no more, so its log can be asked for in several stretches at once.
  private ahead: LogAhead | null;

  // `finished`, `bytes`: whether the job has ended, and its log's length as the engine last told it.
  constructor(
    private readLog: ReadLog,
    readonly lines: LogLines,
    finished: boolean,
    bytes: number,
    private hooks: LogReaderHooks,
    private retryMs = RETRY_MS,
  ) {
    this.ahead = finished && bytes > LOG_CHUNK ? new LogAhead((o) => readLog(o, 0, this.ctl.signal), bytes) : null;
    this.tailing = this.ahead !== null;
  }

  // Answers when the reading has ended: every line read, or the reader stopped.
  start(): Promise<void> {
    return this.loop();
  }

  // Asks for nothing more and tells nothing more.
  stop(): void {
    this.gone = true;
    this.ctl.abort();
  }

  // The lines from the start stand for the log from now on, however far the reading has come.
  dropTail(): void {
    this.tailing = false;
    this.tail = null;
  }

  private read(offset: number): Promise<LogAnswer> {
    this.asked = offset;
    const p = (async (): Promise<LogAnswer> =>
      (this.ahead && !this.gone ? await this.ahead.take(offset) : null) ??
      this.readLog(offset, LIVE_WAIT_S, this.ctl.signal))();
    p.catch(() => undefined); // awaited by the loop, unless the reader was stopped first
    return p;
  }

  private async loop(): Promise<void> {
    const { lines, hooks } = this;
    let next = this.read(0);
    // The end of the log, asked for with the first reads: the viewer shows it long before the reading from
    // the start gets there.
    void this.ahead?.last().then((a) => {
      if (this.gone || !this.tailing) return;
      if (a) {
        const tail = new LogLines();
        tail.append(a.text, true);
        this.tail = tail;
      } else this.tailing = false;
      hooks.draw();
    });
    let failed = false;
    let painted = -Infinity;
    let owed = false;
    while (!this.gone) {
      try {
        const answer = await next;
        if (this.gone) break;
        // The next answer is asked for before this one is read, so the engine works on it meanwhile.
        if (!answer.done) next = this.read(answer.offset);
        const text = answer.text ?? '';
        owed = lines.append(text, answer.done) > 0 || owed;
        // A full answer means more is waiting. Drawing thousands of rows costs far more than reading them,
        // so while catching up on a long log the rows are drawn twice a second, not per answer.
        const catchingUp = !answer.done && text.length >= CATCH_UP_CHARS;
        if (this.behind && !catchingUp) owed = true; // the rows above the end are still owed
        this.behind = catchingUp;
        if (owed && (!catchingUp || performance.now() - painted >= CATCH_UP_PAINT_MS)) {
          hooks.draw();
          owed = false;
          painted = performance.now();
        }
        if (failed) hooks.error(undefined);
        failed = false;
        if (answer.done) {
          // Every line is read: the rows from the start take the place of the end drawn ahead.
          if (this.tailing) {
            this.dropTail();
            if (!owed) hooks.draw();
          }
          break;
        }
      } catch (e) {
        if (this.gone) break;
        failed = true;
        hooks.error(errorText(e));
        await new Promise((r) => setTimeout(r, this.retryMs));
        if (!this.gone) next = this.read(this.asked);
      }
    }
    if (owed && !this.gone) hooks.draw();
  }
}
