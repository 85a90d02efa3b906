import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ChangeFeed } from '../src/feed';
import { setFeed, useData, type Data } from '../src/hooks';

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
