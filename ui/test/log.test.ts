import { describe, expect, it } from 'vitest';
import { columns, defaultJob } from '../src/jobs';
import { LogLines, parseLog } from '../src/log';

describe('parseLog', () => {
  it('reads time, kind and text, bare lines as output, and drops empty lines', () => {
    const text = '1700000000000\ts\tBuild\n\nplain line\n1700000000500\te\t$ make\tall\n12\tw\t\n\x1b[31mred\x1b[0m\n';
    expect(parseLog(text)).toEqual([
      { at: 1700000000000, kind: 's', text: 'Build' },
      { at: 0, kind: 'o', text: 'plain line' },
      { at: 1700000000500, kind: 'e', text: '$ make\tall' },
      { at: 12, kind: 'w', text: '' },
      { at: 0, kind: 'o', text: 'red' },
    ]);
  });

  it('treats a line with one tab as output, even when later lines have tabs', () => {
    expect(parseLog('a\tb\n5\to\tc\nd\n')).toEqual([
      { at: 0, kind: 'o', text: 'a\tb' },
      { at: 5, kind: 'o', text: 'c' },
      { at: 0, kind: 'o', text: 'd' },
    ]);
  });

  it('reads a time that is not a number as 0', () => {
    expect(parseLog('soon\tx\tboom\n')).toEqual([{ at: 0, kind: 'x', text: 'boom' }]);
  });
});

describe('LogLines', () => {
  const texts = (l: LogLines) => Array.from({ length: l.count }, (_, i) => l.textOf(i));

  it('holds back a line that an answer ends inside, until the next answer completes it', () => {
    const l = new LogLines();
    expect(l.append('1\to\tfirst\n2\to\tsec', false)).toBe(1);
    expect(texts(l)).toEqual(['first']);
    expect(l.append('ond\n3\to\tthi', false)).toBe(1);
    expect(texts(l)).toEqual(['first', 'second']);
    expect(l.line(1)).toEqual({ at: 2, kind: 'o', text: 'second' });
    expect(l.append('', false)).toBe(0);
    // The job is done: what it wrote last is a line even without its line feed.
    expect(l.append('rd', true)).toBe(1);
    expect(texts(l)).toEqual(['first', 'second', 'third']);
  });

  it('keeps a tail split over many answers, and one that is only part of the tabs', () => {
    const l = new LogLines();
    for (const piece of ['17', '00\t', 'w', '\tlo', 'ng', ' line\n']) l.append(piece, false);
    expect(l.count).toBe(1);
    expect(l.line(0)).toEqual({ at: 1700, kind: 'w', text: 'long line' });
  });

  it('finds each line in its own answer, past answers of empty lines only and answers cut mid-line', () => {
    const l = new LogLines();
    const pieces = ['1\to\ta\n2\t', 'e\tb\n', '\n\n', 'c\n\nd', '\n', '\n', '9\tx\te\nf'];
    for (const p of pieces) l.append(p, false);
    l.append('', true);
    expect(Array.from({ length: l.count }, (_, i) => l.line(i))).toEqual([
      { at: 1, kind: 'o', text: 'a' },
      { at: 2, kind: 'e', text: 'b' },
      { at: 0, kind: 'o', text: 'c' },
      { at: 0, kind: 'o', text: 'd' },
      { at: 9, kind: 'x', text: 'e' },
      { at: 0, kind: 'o', text: 'f' },
    ]);
  });

  it('grows past its first arrays and keeps every line', () => {
    const l = new LogLines();
    let text = '';
    for (let i = 0; i < 5000; i++) text += `${i}\to\tline ${i}\n`;
    l.append(text.slice(0, 30_001), false);
    l.append(text.slice(30_001), false);
    expect(l.count).toBe(5000);
    expect(l.line(4999)).toEqual({ at: 4999, kind: 'o', text: 'line 4999' });
    expect(l.line(1234)).toEqual({ at: 1234, kind: 'o', text: 'line 1234' });
  });
});

type J = { key: string; needs: string[] };
const keys = (cols: J[][]) => cols.map((c) => c.map((j) => j.key));

describe('columns', () => {
  it.each<[string, J[], string[][]]>([
    [
      'a chain',
      [
        { key: 'c', needs: ['b'] },
        { key: 'a', needs: [] },
        { key: 'b', needs: ['a'] },
      ],
      [['a'], ['b'], ['c']],
    ],
    [
      'a diamond',
      [
        { key: 'top', needs: [] },
        { key: 'left', needs: ['top'] },
        { key: 'right', needs: ['top'] },
        { key: 'bottom', needs: ['left', 'right'] },
      ],
      [['top'], ['left', 'right'], ['bottom']],
    ],
    [
      'the longest path decides',
      [
        { key: 'a', needs: [] },
        { key: 'b', needs: ['a'] },
        { key: 'c', needs: ['a', 'b'] },
      ],
      [['a'], ['b'], ['c']],
    ],
    [
      'a loop still lays out',
      [
        { key: 'a', needs: ['b'] },
        { key: 'b', needs: ['a'] },
      ],
      [['b'], ['a']],
    ],
    [
      'an unknown need is passed over',
      [
        { key: 'a', needs: ['ghost'] },
        { key: 'b', needs: ['a', 'ghost'] },
      ],
      [['a'], ['b']],
    ],
    [
      'a job that needs itself',
      [
        { key: 'a', needs: ['a'] },
        { key: 'b', needs: [] },
      ],
      [['b'], ['a']],
    ],
    ['no jobs', [], []],
  ])('%s', (_, jobs, want) => {
    const cols = columns(jobs);
    expect(keys(cols)).toEqual(want);
    expect(cols.every((c) => c.length > 0)).toBe(true);
  });
});

describe('defaultJob', () => {
  type D = { id: number; state: string; log_bytes: number };
  it.each<[string, D[], number | undefined]>([
    [
      'the first running job',
      [
        { id: 1, state: 'failed', log_bytes: 9 },
        { id: 2, state: 'running', log_bytes: 0 },
        { id: 3, state: 'running', log_bytes: 5 },
      ],
      2,
    ],
    [
      'else the first failed one',
      [
        { id: 1, state: 'success', log_bytes: 9 },
        { id: 2, state: 'failed', log_bytes: 0 },
        { id: 3, state: 'failed', log_bytes: 5 },
      ],
      2,
    ],
    [
      'else the last with a log',
      [
        { id: 1, state: 'success', log_bytes: 9 },
        { id: 2, state: 'success', log_bytes: 4 },
        { id: 3, state: 'skipped', log_bytes: 0 },
      ],
      2,
    ],
    [
      'else the first',
      [
        { id: 1, state: 'pending', log_bytes: 0 },
        { id: 2, state: 'pending', log_bytes: 0 },
      ],
      1,
    ],
    ['none without jobs', [], undefined],
  ])('%s', (_, jobs, want) => {
    expect(defaultJob(jobs)?.id).toBe(want);
  });
});
