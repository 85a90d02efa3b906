import { describe, expect, it } from 'vitest';
import type { Job, Overview } from '../src/api';
import {
  agentWarning,
  ago,
  duration,
  fileSize,
  isFinal,
  labelsWithoutAgent,
  runsText,
  stateWords,
  stripAnsi,
  triggerText,
} from '../src/format';

const NOW = Date.UTC(2026, 5, 15, 12, 0, 0);
const s = 1000;

describe('ago', () => {
  it.each([
    [44, 'just now'],
    [44.4, 'just now'],
    [45, '1 min ago'],
    [89, '1 min ago'],
    [90, '2 min ago'],
    [3599, '60 min ago'],
    [3600, '1 h ago'],
    [86399, '24 h ago'],
    [86400, '1 d ago'],
    [13 * 86400, '13 d ago'],
  ])('%s s before now reads %s', (secs, want) => {
    expect(ago(NOW - secs * s, NOW)).toBe(want);
  });

  it('gives the date from 14 days on, and nothing without a time', () => {
    const t = NOW - 14 * 86400 * s;
    expect(ago(t, NOW)).toBe(
      new Date(t).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' }),
    );
    expect(ago(t, NOW)).not.toMatch(/ago/);
    expect(ago(null, NOW)).toBe('');
  });

  it('never reads a time ahead of the clock as negative', () => {
    expect(ago(NOW + 600 * s, NOW)).toBe('just now');
  });
});

describe('duration', () => {
  it.each([
    [0, '0s'],
    [59, '59s'],
    [59.4, '59s'],
    [59.6, '1m 00s'],
    [60, '1m 00s'],
    [61, '1m 01s'],
    [3599, '59m 59s'],
    [3600, '1h 00m'],
    [3661, '1h 01m'],
    [36000 + 59 * 60 + 59, '10h 59m'],
  ])('%s s reads %s', (secs, want) => {
    expect(duration(NOW - secs * s, NOW, NOW + 999_999)).toBe(want);
  });

  it('runs to now while there is no end, and is empty without a start', () => {
    expect(duration(NOW - 75 * s, null, NOW)).toBe('1m 15s');
    expect(duration(NOW, undefined, NOW + 3600 * s)).toBe('1h 00m');
    expect(duration(null, NOW, NOW)).toBe('');
    expect(duration(NOW, NOW - 5 * s, NOW)).toBe('0s');
  });
});

describe('fileSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1024 ** 2 - 1, '1024 KB'],
    [1024 ** 2, '1.0 MB'],
    [1.25 * 1024 ** 2, '1.3 MB'],
    [1024 ** 3 - 1, '1024.0 MB'],
    [1024 ** 3, '1.00 GB'],
    [5.5 * 1024 ** 3, '5.50 GB'],
  ])('%s bytes read %s', (bytes, want) => {
    expect(fileSize(bytes)).toBe(want);
  });
});

describe('stripAnsi', () => {
  it.each([
    ['\x1b[31mred\x1b[0m plain', 'red plain'],
    ['\x1b[1;32;40mbold\x1b[m', 'bold'],
    ['\x1b[?25lhidden cursor\x1b[?25h', 'hidden cursor'],
    ['\x1b[2Kline', 'line'],
    ['a\x1b[ qb', 'ab'],
    ['\x1b]0;title\x07after', 'after'],
    ['\x1b]8;;https://x.example\x1b\\link\x1b]8;;\x1b\\', 'link'],
    ['no escapes at all', 'no escapes at all'],
    ['\x1b]unterminated', '\x1b]unterminated'],
  ])('%j becomes %j', (input, want) => {
    expect(stripAnsi(input)).toBe(want);
  });
});

describe('triggerText', () => {
  it.each([
    [{ push: 'main', pull_requests: true }, 'pushes to main and pull requests'],
    [{ push: 'release/1', pull_requests: false }, 'pushes to release/1'],
    [{ push: null, pull_requests: true }, 'pull requests'],
    [{ push: null, pull_requests: false }, 'started by hand'],
  ])('%j', (trigger, want) => {
    expect(triggerText({ trigger })).toBe(want);
  });
});

describe('runsText', () => {
  it.each([
    [{ push: 'main', pull_requests: true }, true, 'Runs on pushes to main and pull requests.'],
    [
      { push: 'main', pull_requests: false },
      false,
      'Runs on pushes to main once it is live; until then only when started by hand.',
    ],
    [
      { push: null, pull_requests: true },
      false,
      'Runs on pull requests once it is live; until then only when started by hand.',
    ],
    [{ push: null, pull_requests: false }, false, 'Runs only when started by hand.'],
    [{ push: null, pull_requests: false }, true, 'Runs only when started by hand.'],
  ])('%j live=%s', (trigger, live, want) => {
    expect(runsText({ trigger, live })).toBe(want);
  });
});

describe('jobs waiting for an agent', () => {
  const job = (state: string, runs_on: string[], waiting = ''): Job =>
    ({ id: 1, key: 'j', name: 'J', state, runs_on, waiting }) as Job;
  const agent = (labels: string[], online: boolean) => ({
    token_id: 1,
    name: 'a',
    labels,
    online,
    last_seen: null,
    job_id: null,
  });
  const overview = (jobs: Job[][], agents: ReturnType<typeof agent>[] = [], local: string[] | null = ['mac']) =>
    ({
      active: jobs.map((j) => ({ run: {}, jobs: j })),
      executors: { agents, ...(local ? { local: { labels: local } } : {}) },
    }) as unknown as Overview;

  it.each([
    ['a job this machine takes', overview([[job('queued', ['mac'])]]), []],
    ['a job with no labels', overview([[job('queued', [])]]), []],
    ['labels no one has', overview([[job('queued', ['linux'])]]), ['linux']],
    // The engine's text is not what decides: only the labels do.
    [
      'whatever the engine wrote',
      overview([[job('queued', ['linux'], 'waiting for an agent with linux: it is busy')]]),
      ['linux'],
    ],
    ['an online agent has them', overview([[job('queued', ['linux'])]], [agent(['linux', 'arm'], true)]), []],
    ['only an offline agent has them', overview([[job('queued', ['linux'])]], [agent(['linux'], false)]), ['linux']],
    [
      'an agent with only some of them',
      overview([[job('queued', ['linux', 'arm'])]], [agent(['linux'], true)]),
      ['linux + arm'],
    ],
    ['running and pending jobs', overview([[job('running', ['linux']), job('pending', ['gpu'])]]), []],
    [
      'each set once, in the order first seen',
      overview([[job('queued', ['linux']), job('queued', ['gpu'])], [job('queued', ['linux'])]]),
      ['linux', 'gpu'],
    ],
    ['an answer without this machine’s labels', overview([[job('queued', ['linux'])]], [], null), []],
  ])('%s', (_, o, want) => {
    expect(labelsWithoutAgent(o)).toEqual(want);
  });

  it.each([
    [
      ['linux'],
      true,
      'Waiting for an agent labelled “linux”: none is connected. Give one access in Settings → Devices, agents and hooks.',
    ],
    [['linux'], false, 'Waiting for an agent labelled “linux”: none is connected.'],
    [['linux', 'mac + arm'], false, 'Waiting for agents labelled “linux”, “mac” + “arm”: none is connected.'],
  ])('warns of %j (settings %s)', (sets, settings, want) => {
    expect(agentWarning(sets, settings)).toBe(want);
  });
});

describe('state words', () => {
  it.each([
    ['pending', 'Waiting', false],
    ['queued', 'Queued', false],
    ['running', 'Running', false],
    ['success', 'Passed', true],
    ['failed', 'Failed', true],
    ['cancelled', 'Cancelled', true],
    ['skipped', 'Skipped', true],
  ])('%s', (state, word, final) => {
    expect(stateWords(state)).toBe(word);
    expect(isFinal(state)).toBe(final);
  });
});
