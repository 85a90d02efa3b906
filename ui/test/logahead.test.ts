import { describe, expect, it } from 'vitest';
import { indexAfterBytes, LogAhead, type LogAnswer, LogLines } from '../src/log';

// The engine's log answer for an offset into the file's bytes: at most `chunk` bytes, cut back to the last
// line end when more follows (a chunk without one goes whole), decoded with U+FFFD for ill-formed bytes.
function engineRead(file: Uint8Array, offset: number, chunk: number): LogAnswer {
  const size = file.length;
  if (offset >= size) return { offset: size, text: '', done: true };
  let n = Math.min(size - offset, chunk);
  if (offset + n < size) {
    const nl = file.subarray(offset, offset + n).lastIndexOf(10);
    if (nl >= 0) n = nl + 1;
  }
  const text = new TextDecoder('utf-8').decode(file.subarray(offset, offset + n));
  return { offset: offset + n, text, done: offset + n >= size };
}

type Line = { at: number; kind: string; text: string };
const allLines = (l: LogLines): Line[] => Array.from({ length: l.count }, (_, i) => l.line(i));

// The viewer's reading loop: from 0, each answer's offset the next one asked for.
async function readAll(file: Uint8Array, chunk: number, ahead?: { size: number; overlap: number; inFlight?: number }) {
  const lines = new LogLines();
  let asked = 0;
  let open = 0;
  let most = 0;
  const engine = async (offset: number) => {
    asked++;
    open++;
    most = Math.max(most, open);
    await Promise.resolve();
    open--;
    return engineRead(file, offset, chunk);
  };
  const reader = ahead ? new LogAhead(engine, ahead.size, ahead.inFlight ?? 3, chunk, ahead.overlap) : null;
  let direct = 0;
  for (let offset = 0; ;) {
    let a = reader ? await reader.take(offset) : null;
    if (!a) {
      direct++;
      a = await engine(offset);
    }
    lines.append(a.text, a.done);
    if (a.done) break;
    offset = a.offset;
  }
  return { lines: allLines(lines), asked, direct, most };
}

const bytes = (...parts: (string | number[])[]) => {
  const out: number[] = [];
  for (const p of parts) out.push(...(typeof p === 'string' ? new TextEncoder().encode(p) : p));
  return Uint8Array.from(out);
};

function numbered(n: number, each: (i: number) => string) {
  let s = '';
  for (let i = 0; i < n; i++) s += each(i);
  return s;
}

// Small deterministic generator, so a failing case can be run again.
function rng(seed: number) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0) / 2 ** 32;
  };
}

describe('indexAfterBytes', () => {
  it('counts UTF-8 bytes, and refuses counts it cannot be sure of', () => {
    const cases: [string, number, number][] = [
      ['abc', 0, 0],
      ['abc', 2, 2],
      ['aé\n', 3, 2],
      ['aé\n', 2, -1], // inside é
      ['€x', 3, 1],
      ['😀x', 4, 2],
      ['😀x', 2, -1],
      ['a\uFFFDb', 4, -1],
      ['ab', 3, -1],
    ];
    for (const [text, n, want] of cases) expect(indexAfterBytes(text, n), `${text} ${n}`).toBe(want);
  });
});

describe('LogAhead', () => {
  const cases: { name: string; file: Uint8Array; chunk: number; overlap: number; size?: number }[] = [
    { name: 'short ASCII lines', file: bytes(numbered(300, (i) => `${i}\to\tline ${i}\n`)), chunk: 64, overlap: 24 },
    {
      name: 'multibyte characters on every cut',
      file: bytes(numbered(200, (i) => `${i}\to\té€😀${'ü'.repeat(i % 7)}\n`)),
      chunk: 61,
      overlap: 29,
    },
    {
      name: 'a line longer than a whole read',
      file: bytes(
        'a\n',
        'x'.repeat(500),
        '\n',
        numbered(40, (i) => `l${i}\n`),
      ),
      chunk: 64,
      overlap: 16,
    },
    {
      name: 'a long line of multibyte characters cut inside one',
      file: bytes('é'.repeat(301), '\nend\n'),
      chunk: 64,
      overlap: 16,
    },
    {
      name: 'ill-formed bytes and a real U+FFFD',
      file: bytes(
        numbered(30, (i) => `ok ${i}\n`),
        [0xff, 0xc3, 0x0a],
        'x\uFFFDy\n',
        [0xe2, 0x82],
        numbered(30, (i) => `after ${i}\n`),
      ),
      chunk: 40,
      overlap: 12,
    },
    {
      name: 'no line end at the end',
      file: bytes(
        numbered(50, (i) => `${i}\n`),
        'last without end',
      ),
      chunk: 32,
      overlap: 10,
    },
    { name: 'empty lines', file: bytes(numbered(60, (i) => (i % 3 ? '\n' : `x${i}\n`))), chunk: 20, overlap: 8 },
    {
      name: 'the size known too small',
      file: bytes(numbered(200, (i) => `${i}\n`)),
      chunk: 48,
      overlap: 16,
      size: 100,
    },
    {
      name: 'the size known too large',
      file: bytes(numbered(40, (i) => `${i}\n`)),
      chunk: 48,
      overlap: 16,
      size: 10_000,
    },
    {
      name: 'lines as long as the overlap',
      file: bytes(numbered(80, (i) => `${String(i).padStart(15, '-')}\n`)),
      chunk: 64,
      overlap: 16,
    },
  ];
  for (const c of cases)
    it(`gives the lines of reading one answer after another: ${c.name}`, async () => {
      const plain = await readAll(c.file, c.chunk);
      const ahead = await readAll(c.file, c.chunk, { size: c.size ?? c.file.length, overlap: c.overlap });
      expect(ahead.lines).toEqual(plain.lines);
    });

  it('gives the same lines for random logs, reads and overlaps', async () => {
    const r = rng(20261217);
    const pieces = ['a', 'é', '€', '😀', '\t', '\n', '\n', '\n', 'z', [0xff], [0xe2, 0x82], '\uFFFD', 'o\t'];
    for (let round = 0; round < 300; round++) {
      const parts: (string | number[])[] = [];
      const n = Math.floor(r() * 400);
      for (let i = 0; i < n; i++) parts.push(pieces[Math.floor(r() * pieces.length)]);
      const file = bytes(...parts);
      const chunk = 8 + Math.floor(r() * 60);
      const overlap = 1 + Math.floor(r() * (chunk - 4));
      const size = Math.floor(file.length * (0.5 + r()));
      const plain = await readAll(file, chunk);
      const ahead = await readAll(file, chunk, { size, overlap, inFlight: 1 + Math.floor(r() * 5) });
      expect(ahead.lines, `round ${round}`).toEqual(plain.lines);
    }
  });

  it('reads a log of short lines in its reads ahead only, a few at a time', async () => {
    const file = bytes(numbered(2000, (i) => `${i}\to\tline ${i}\n`));
    const chunk = 1024;
    const ahead = await readAll(file, chunk, { size: file.length, overlap: 128, inFlight: 4 });
    expect(ahead.direct).toBe(0);
    expect(ahead.most).toBeLessThanOrEqual(4);
    expect(ahead.most).toBeGreaterThan(1);
    expect(ahead.asked).toBe(Math.ceil((file.length - 128) / (chunk - 128)));
  });

  it('falls back to asking the engine itself when a read ahead fails', async () => {
    const file = bytes(numbered(400, (i) => `${i}\n`));
    let calls = 0;
    const engine = async (offset: number) => {
      if (++calls === 3) throw new Error('the engine answered 500');
      return engineRead(file, offset, 64);
    };
    const reader = new LogAhead(engine, file.length, 2, 64, 16);
    const lines = new LogLines();
    const plain = await readAll(file, 64);
    for (let offset = 0; ;) {
      const a = (await reader.take(offset)) ?? engineRead(file, offset, 64);
      lines.append(a.text, a.done);
      if (a.done) break;
      offset = a.offset;
    }
    expect(allLines(lines)).toEqual(plain.lines);
  });
});

describe('LogAhead.last', () => {
  const cases: { name: string; file: Uint8Array; size?: number; want: 'lines' | 'none' }[] = [
    { name: 'short lines', file: bytes(numbered(300, (i) => `${i}\to\tline ${i}\n`)), want: 'lines' },
    {
      name: 'multibyte characters',
      file: bytes(numbered(200, (i) => `${i}\to\té€😀${'ü'.repeat(i % 7)}\n`)),
      want: 'lines',
    },
    {
      name: 'no line end at the end',
      file: bytes(
        numbered(80, (i) => `${i}\n`),
        'last without end',
      ),
      want: 'lines',
    },
    {
      name: 'ill-formed bytes',
      file: bytes(
        numbered(40, (i) => `ok ${i}\n`),
        [0xff, 0x0a, 0xe2, 0x82, 0x0a],
        'end\n',
      ),
      want: 'lines',
    },
    {
      name: 'a log that grew past the size known',
      file: bytes(numbered(300, (i) => `${i}\n`)),
      size: 200,
      want: 'none',
    },
    { name: 'one stretch only', file: bytes('a\nb\n'), want: 'none' },
    { name: 'one long line at the end', file: bytes('a\n', 'x'.repeat(300)), want: 'none' },
  ];
  for (const c of cases)
    it(`answers the last lines, exactly as read from the start, or nothing: ${c.name}`, async () => {
      const chunk = 64;
      const reader = new LogAhead(async (o) => engineRead(c.file, o, chunk), c.size ?? c.file.length, 3, chunk, 16);
      const a = await reader.last();
      if (c.want === 'none') {
        expect(a).toBeNull();
        return;
      }
      const tail = new LogLines();
      tail.append(a!.text, true);
      const whole = (await readAll(c.file, chunk)).lines;
      expect(tail.count).toBeGreaterThan(0);
      expect(allLines(tail)).toEqual(whole.slice(whole.length - tail.count));
    });
});
