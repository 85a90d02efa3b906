import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ChangeFeed } from '../src/feed';
import { useState } from 'preact/hooks';
import { memo } from '../src/components';
import { keep, setFeed, useData, type Data } from '../src/hooks';

// A feed whose poll never answers: the tests move the version themselves.
class StillFeed extends ChangeFeed {
  constructor() {
    super(() => new Promise(() => {}));
  }
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets settled fetches reach the view.
const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });

let root: HTMLElement;
let seen: Data<string>;

function Probe({ fetch, dep }: { fetch: (dep: string) => Promise<string>; dep: string }) {
  seen = useData(() => fetch(dep), [dep]);
  return <p>{seen.error ? `error: ${seen.error}` : (seen.data ?? 'none')}</p>;
}

beforeEach(() => {
  setFeed(new StillFeed());
  root = document.createElement('div');
  document.body.appendChild(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
  setFeed(null);
});

describe('useData', () => {
  it('drops the answer of an older fetch that arrives after a newer one', async () => {
    const pending = new Map<string, ReturnType<typeof deferred<string>>>();
    const fetch = (dep: string) => {
      const d = deferred<string>();
      pending.set(dep, d);
      return d.promise;
    };
    await act(() => render(<Probe fetch={fetch} dep="a" />, root));
    await act(() => render(<Probe fetch={fetch} dep="b" />, root));
    await act(async () => pending.get('b')!.resolve('answer for b'));
    await settle();
    expect(root.textContent).toBe('answer for b');
    await act(async () => pending.get('a')!.resolve('late answer for a'));
    await settle();
    expect(root.textContent).toBe('answer for b');
  });

  it('keeps the last data with a failure, clears the error on success, and fetches again on reload', async () => {
    const answers: (() => Promise<string>)[] = [
      () => Promise.resolve('first'),
      () => Promise.reject(new Error('the engine answered 500')),
      () => Promise.resolve('third'),
    ];
    let calls = 0;
    const fetch = () => answers[calls++]();
    await act(() => render(<Probe fetch={fetch} dep="x" />, root));
    await settle();
    expect(seen.data).toBe('first');
    await act(() => seen.reload());
    await settle();
    expect(seen.data).toBe('first');
    expect(seen.error).toBe('the engine answered 500');
    expect(root.textContent).toBe('error: the engine answered 500');
    await act(() => seen.reload());
    await settle();
    expect(seen.data).toBe('third');
    expect(seen.error).toBeUndefined();
    expect(calls).toBe(3);
  });

  it('does not report an aborted fetch as an error', async () => {
    const fetch = () => Promise.reject(new DOMException('aborted', 'AbortError'));
    await act(() => render(<Probe fetch={fetch} dep="x" />, root));
    await settle();
    expect(seen.error).toBeUndefined();
    expect(root.textContent).toBe('none');
  });
});

describe('keep', () => {
  it('hands back the parts of the last answer that did not change, and new objects for those that did', () => {
    const prev = {
      runs: [
        { id: 1, jobs: [{ k: 'a' }] },
        { id: 2, jobs: [] as { k: string }[] },
      ],
      seq: 4,
      none: null,
    };
    const same = keep(prev, JSON.parse(JSON.stringify(prev)));
    expect(same).toBe(prev);

    const next = keep(prev, {
      runs: [
        { id: 1, jobs: [{ k: 'a' }] },
        { id: 2, jobs: [{ k: 'b' }] },
      ],
      seq: 5,
      none: null,
    });
    expect(next).not.toBe(prev);
    expect(next.runs[0]).toBe(prev.runs[0]);
    expect(next.runs[1]).not.toBe(prev.runs[1]);
    expect(next).toEqual({
      runs: [
        { id: 1, jobs: [{ k: 'a' }] },
        { id: 2, jobs: [{ k: 'b' }] },
      ],
      seq: 5,
      none: null,
    });
  });

  it('sees a key or an element gained or lost, and a change of kind, as a change', () => {
    const cases: [unknown, unknown][] = [
      [{ a: 1 }, { a: 1, b: 2 }],
      [{ a: 1, b: 2 }, { a: 1 }],
      [{ a: undefined }, { b: undefined }],
      [
        [1, 2],
        [1, 2, 3],
      ],
      [
        [1, 2, 3],
        [1, 2],
      ],
      [[1], { 0: 1 }],
      [{ 0: 1 }, [1]],
      [{ a: null }, { a: {} }],
      [{ a: {} }, { a: null }],
      ['1', 1],
    ];
    for (const [prev, next] of cases) {
      const got = keep(prev, next);
      expect(got, JSON.stringify([prev, next])).not.toBe(prev);
      expect(got, JSON.stringify([prev, next])).toStrictEqual(next);
    }
  });
});

describe('memo', () => {
  it('draws a part again only when a prop changed, while its own state still draws it', async () => {
    let drawn = 0;
    let bump = () => {};
    const Part = memo(function Part({ item }: { item: { text: string } }) {
      const [n, setN] = useState(0);
      bump = () => setN((x) => x + 1);
      drawn++;
      return <span>{`${item.text} ${n}`}</span>;
    });
    const a = { text: 'a' };
    await act(() => render(<Part item={a} />, root));
    await act(() => render(<Part item={a} />, root));
    expect(drawn).toBe(1);
    await act(() => render(<Part item={{ text: 'b' }} />, root));
    expect(drawn).toBe(2);
    expect(root.textContent).toBe('b 0');
    await act(() => bump());
    expect(drawn).toBe(3);
    expect(root.textContent).toBe('b 1');
  });
});
