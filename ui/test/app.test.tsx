import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/app';

// Lets the app's check reach the screen.
const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  });

let root: HTMLElement;

beforeEach(() => {
  root = document.createElement('div');
  document.body.appendChild(root);
  localStorage.setItem('tarnwell.token', 'vek_stored');
});

afterEach(() => {
  render(null, root);
  root.remove();
  localStorage.clear();
  vi.unstubAllGlobals();
});

describe('the start check', () => {
  // The status decides, whatever the words of the refusal.
  it.each([
    [401, 'this token was revoked', 'That pairing link is no longer valid.', null],
    [401, '', 'That pairing link is no longer valid.', null],
    [
      500,
      'the access token table is locked',
      'The engine is not answering: the access token table is locked',
      'vek_stored',
    ],
    [503, 'starting', 'The engine is not answering: starting', 'vek_stored'],
  ])('%i %j', async (status, error, shown, kept) => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response(error ? JSON.stringify({ error }) : '', { status })),
    );
    await act(() => render(<App />, root));
    await settle();
    expect(root.textContent).toContain(shown);
    expect(localStorage.getItem('tarnwell.token')).toBe(kept);
  });
});
