// Formatters shared by every view. Times are epoch milliseconds; a missing time is null.
import type { Pipeline, State } from './api';

export function ago(time: number | null | undefined, now: number): string {
  if (time == null) return '';
  const s = Math.max(0, Math.round((now - time) / 1000));
  if (s < 45) return 'just now';
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  if (s < 14 * 86400) return `${Math.round(s / 86400)} d ago`;
  return new Date(time).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

const two = (n: number) => String(n).padStart(2, '0');

export function duration(start: number | null | undefined, end: number | null | undefined, now: number): string {
  if (start == null) return '';
  const s = Math.max(0, Math.round(((end ?? now) - start) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${two(s % 60)}s`;
  return `${Math.floor(s / 3600)}h ${two(Math.floor((s % 3600) / 60))}m`;
}

export function fileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(0)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

// Made on first use: building a locale's date format costs tens of milliseconds, which the app's start
// would otherwise pay before it sends its first request, although only the log's time column needs it.
let clock: Intl.DateTimeFormat | undefined;

export function clockTime(time: number): string {
  clock ??= new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
  return clock.format(new Date(time));
}

let numbers: Intl.NumberFormat | undefined;

// A count in the browser's number format, made on first use like the clock's.
export function countText(n: number): string {
  numbers ??= new Intl.NumberFormat();
  return numbers.format(n);
}

const WORDS: Record<string, string> = {
  pending: 'Waiting',
  queued: 'Queued',
  running: 'Running',
  success: 'Passed',
  failed: 'Failed',
  cancelled: 'Cancelled',
  skipped: 'Skipped',
};

export function stateWords(state: State): string {
  return WORDS[state] ?? state;
}

export function isFinal(state: State): boolean {
  return state === 'success' || state === 'failed' || state === 'cancelled' || state === 'skipped';
}

// CSI: ESC [ parameters (digits, ";", "?"), intermediates (space to "/"), one final byte (@ to ~);
// OSC: ESC ] up to and including BEL or ESC \.
const ANSI = /\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][\s\S]*?(?:\x07|\x1b\\)/g;

export function stripAnsi(text: string): string {
  return text.indexOf('\x1b') < 0 ? text : text.replace(ANSI, '');
}

export function triggerText(pipeline: Pick<Pipeline, 'trigger'>): string {
  const { push, pull_requests } = pipeline.trigger ?? { push: null, pull_requests: false };
  if (push && pull_requests) return `pushes to ${push} and pull requests`;
  if (push) return `pushes to ${push}`;
  if (pull_requests) return 'pull requests';
  return 'started by hand';
}
