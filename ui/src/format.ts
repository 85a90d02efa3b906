// Formatters shared by every view. Times are epoch milliseconds; a missing time is null.
import type { Overview, Pipeline, State } from './api';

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
  clock ??= new Intl.DateTimeFormat(undefined, {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
  });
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

// When a pipeline runs, as a sentence: what it watches and whether it watches yet.
export function runsText(pipeline: Pick<Pipeline, 'trigger' | 'live'>): string {
  const { push, pull_requests } = pipeline.trigger ?? { push: null, pull_requests: false };
  if (!push && !pull_requests) return 'Runs only when started by hand.';
  const on = triggerText(pipeline);
  return pipeline.live ? `Runs on ${on}.` : `Runs on ${on} once it is live; until then only when started by hand.`;
}

function covers(have: string[], need: string[]): boolean {
  return need.every((l) => have.includes(l));
}

// The label sets that queued jobs ask for where neither this machine nor any connected agent has them, in
// the order first seen ("mac + arm" for a job that asks for both). The engine places a job on this machine
// when its labels cover the job's, else on a connected agent whose labels do.
export function labelsWithoutAgent(overview: Pick<Overview, 'active' | 'executors'>): string[] {
  const local = overview.executors?.local?.labels;
  if (!local) return [];
  const online = (overview.executors?.agents ?? []).filter((a) => a.online).map((a) => a.labels);
  const out: string[] = [];
  for (const { jobs } of overview.active)
    for (const j of jobs) {
      const need = j.runs_on ?? [];
      if (j.state !== 'queued' || covers(local, need) || online.some((have) => covers(have, need))) continue;
      const text = need.join(' + ');
      if (!out.includes(text)) out.push(text);
    }
  return out;
}

// The warning for those label sets; `settings` adds where an agent is given access (only admins see it).
export function agentWarning(sets: string[], settings: boolean): string {
  const quoted = sets
    .map((s) =>
      s
        .split(' + ')
        .map((l) => `“${l}”`)
        .join(' + '),
    )
    .join(', ');
  let text = `Waiting for ${sets.length === 1 ? 'an agent' : 'agents'} labelled ${quoted}: none is connected.`;
  if (settings) text += ' Give one access in Settings → Devices, agents and hooks.';
  return text;
}
