import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  api,
  connected,
  EngineError,
  forgetToken,
  isAbort,
  loadToken,
  request,
  saveToken,
  setUnauthorisedHook,
} from '../src/api';

function answer(status: number, body: string, type = 'application/json'): Response {
  return new Response(body, { status, headers: { 'Content-Type': type } });
}

let fetchMock: ReturnType<typeof vi.fn>;

beforeEach(() => {
  localStorage.clear();
  forgetToken();
  fetchMock = vi.fn();
  vi.stubGlobal('fetch', fetchMock);
});

afterEach(() => {
  vi.unstubAllGlobals();
  setUnauthorisedHook(() => {});
});

describe('token store', () => {
  it('stores the token trimmed and reads it back', () => {
    saveToken('  vek_abc \n');
    expect(localStorage.getItem('tarnwell.token')).toBe('vek_abc');
    forgetToken();
    expect(connected()).toBe(false);
    expect(loadToken()).toBe(false);
    localStorage.setItem('tarnwell.token', ' vek_x ');
    expect(loadToken()).toBe(true);
    expect(connected()).toBe(true);
    localStorage.setItem('tarnwell.token', '   ');
    expect(loadToken()).toBe(false);
  });
});

describe('request', () => {
  it('fails without a token and makes no request', async () => {
    const err = await request('/api/me').catch((e) => e);
    expect(err).toBeInstanceOf(EngineError);
    expect(err.message).toBe('not connected');
    expect(err.status).toBe(401);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('sends the bearer token, and a JSON type only with a body', async () => {
    saveToken('vek_t');
    fetchMock.mockImplementation(async () => answer(200, '{"run":{"id":5}}'));
    expect(await api.start({ project: 'p', pipeline: 'c' })).toEqual({ run: { id: 5 } });
    await api.overview();
    const [[url1, opts1], [url2, opts2]] = fetchMock.mock.calls;
    expect(url1).toBe('/api/runs');
    expect(opts1.method).toBe('POST');
    expect(JSON.parse(opts1.body)).toEqual({ project: 'p', pipeline: 'c' });
    expect(opts1.headers).toEqual({ Authorization: 'Bearer vek_t', 'Content-Type': 'application/json' });
    expect(url2).toBe('/api/overview');
    expect(opts2.headers).toEqual({ Authorization: 'Bearer vek_t' });
  });

  it('encodes the values of the query', async () => {
    saveToken('vek_t');
    fetchMock.mockResolvedValue(answer(200, '{"runs":[]}'));
    await api.runs('a b&c', 'd/e');
    expect(fetchMock.mock.calls[0][0]).toBe('/api/runs?project=a%20b%26c&pipeline=d%2Fe&limit=40');
  });

  it.each([
    [500, 'oops, not json', 'text/plain', 'the engine answered 500'],
    [502, '', 'text/plain', 'the engine answered 502'],
    [404, '{"error":"no such run"}', 'application/json', 'no such run'],
    [400, '{"other":"x"}', 'application/json', 'the engine answered 400'],
    [400, '{"error":""}', 'application/json', 'the engine answered 400'],
    [403, '{"error":"this token (view) may not do that"}', 'application/json', 'this token (view) may not do that'],
  ])('status %s with %j (%s) reads %j and keeps the token', async (status, body, type, message) => {
    saveToken('vek_t');
    const hook = vi.fn();
    setUnauthorisedHook(hook);
    fetchMock.mockResolvedValue(answer(status, body, type));
    const err = await api.me().catch((e) => e);
    expect(err).toBeInstanceOf(EngineError);
    expect(err.message).toBe(message);
    expect(err.status).toBe(status);
    expect(hook).not.toHaveBeenCalled();
    expect(connected()).toBe(true);
  });

  it('forgets the token on 401 and calls the hook before failing', async () => {
    saveToken('vek_t');
    const hook = vi.fn(() => expect(connected()).toBe(false));
    setUnauthorisedHook(hook);
    fetchMock.mockResolvedValue(answer(401, '{"error":"a valid access token is required"}'));
    const err = await api.tokens().catch((e) => e);
    expect(err.message).toBe('a valid access token is required');
    expect(err.status).toBe(401);
    expect(hook).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem('tarnwell.token')).toBeNull();
    // The next call fails at once.
    const again = await api.tokens().catch((e) => e);
    expect(again.message).toBe('not connected');
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it('tries a token not stored: its refusal keeps the stored one, with or without one stored', async () => {
    const hook = vi.fn();
    setUnauthorisedHook(hook);
    fetchMock.mockResolvedValue(answer(401, '{"error":"a valid access token is required"}'));
    for (const stored of ['vek_kept', null]) {
      forgetToken();
      if (stored) saveToken(stored);
      fetchMock.mockClear();
      const err = await api.meAs(' vek_link ').catch((e) => e);
      expect(err).toBeInstanceOf(EngineError);
      expect(err.status).toBe(401);
      expect(fetchMock.mock.calls[0][1].headers).toEqual({ Authorization: 'Bearer vek_link' });
      expect(localStorage.getItem('tarnwell.token')).toBe(stored);
      expect(connected()).toBe(stored !== null);
    }
    expect(hook).not.toHaveBeenCalled();
    fetchMock.mockResolvedValue(answer(200, '{"name":"phone","scope":"view"}'));
    expect(await api.meAs('vek_link')).toEqual({ name: 'phone', scope: 'view' });
  });

  it('fails on the time-out and aborts on the given signal', async () => {
    saveToken('vek_t');
    fetchMock.mockImplementation(
      (_url: string, opts: RequestInit) =>
        new Promise((_, reject) =>
          // As a browser's fetch does: the abort's reason, or an AbortError when none was given.
          opts.signal!.addEventListener('abort', () =>
            reject(opts.signal!.reason ?? new DOMException('aborted', 'AbortError')),
          ),
        ),
    );
    vi.useFakeTimers();
    try {
      const p = request('/api/me', {}, 1000).catch((e) => e);
      await vi.advanceTimersByTimeAsync(1000);
      const late = await p;
      expect(isAbort(late)).toBe(false);
      expect(late.message).toBe('the engine did not answer within 1 s');
      const ctl = new AbortController();
      const q = api.changes(3, ctl.signal).catch((e) => e);
      expect(fetchMock.mock.calls[1][0]).toBe('/api/changes?after=3&wait=25');
      ctl.abort();
      expect((await q).name).toBe('AbortError');
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it('downloads without forgetting the token on a refusal', async () => {
    saveToken('vek_t');
    const hook = vi.fn();
    setUnauthorisedHook(hook);
    fetchMock.mockResolvedValue(answer(401, '{"error":"a valid access token is required"}'));
    const err = await api.download({ id: 3, job_id: 1, path: 'out/app.zip', size: 1 }).catch((e) => e);
    expect(err.message).toBe('the engine answered 401');
    expect(hook).not.toHaveBeenCalled();
    expect(connected()).toBe(true);
  });
});
