import { render, type FunctionComponent } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { lazyPage } from '../src/components';

let root: HTMLElement;

beforeEach(() => {
  root = document.createElement('div');
  document.body.appendChild(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
});

const ticks = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

function loader() {
  const calls: { resolve: (p: FunctionComponent<{ who: string }>) => void; reject: (e: unknown) => void }[] = [];
  const get = () =>
    new Promise<FunctionComponent<{ who: string }>>((resolve, reject) => void calls.push({ resolve, reject }));
  const Page: FunctionComponent<{ who: string }> = ({ who }) => <p>page of {who}</p>;
  return { calls, get, Page };
}

describe('lazyPage', () => {
  // When the module arrives relative to the first drawing and to the effects after it.
  it.each([
    ['loaded before it is shown', 'before'],
    ['loaded between its first drawing and its effects', 'between'],
    ['loaded after it is shown', 'after'],
  ])('shows the page %s', async (_, when) => {
    const { calls, get, Page } = loader();
    const Lazy = lazyPage(get);
    const preload = Lazy.load();
    if (when === 'before') {
      calls[0].resolve(Page);
      await preload;
    }
    await act(async () => {
      render(<Lazy who="me" />, root);
      if (when === 'between') {
        calls[0].resolve(Page);
        await ticks();
      }
    });
    if (when === 'after') {
      expect(root.textContent).toBe('Loading…');
      await act(async () => {
        calls[0].resolve(Page);
        await ticks();
      });
    }
    await act(ticks);
    expect(root.textContent).toBe('page of me');
    expect(calls.length).toBe(1);
  });

  it('shows a failed load and tries again when shown again', async () => {
    const { calls, get, Page } = loader();
    const Lazy = lazyPage(get);
    await act(() => render(<Lazy who="me" />, root));
    await act(async () => {
      calls[0].reject(new Error('the module did not load'));
      await ticks();
    });
    expect(root.textContent).toContain('the module did not load');
    await act(() => render(null, root));
    await act(() => render(<Lazy who="you" />, root));
    await act(async () => {
      calls[1].resolve(Page);
      await ticks();
    });
    await act(ticks);
    expect(root.textContent).toBe('page of you');
  });
});
