import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, errorText, isAbort, type Overview } from './api';
import { ChangeFeed } from './feed';
import { segments } from './route';

let shared: ChangeFeed | null = null;

export function feed(): ChangeFeed {
  shared ??= new ChangeFeed((after, signal) => api.changes(after, signal));
  return shared;
}

// For tests: a feed of their own.
export function setFeed(f: ChangeFeed | null): void {
  shared = f;
}

export interface Data<T> {
  data: T | undefined;
  error: string | undefined;
  reload: () => void;
}

// Fetches on mount, whenever the change feed moves, on reload() and when a dependency changes. Only the
// answer of the latest fetch is applied; a failure keeps the last data and sets the error. `seqOf` reads the
// change sequence an answer was read at, when it carries one: the feed's first poll then starts there.
export function useData<T>(fetch: () => Promise<T>, deps: unknown[], seqOf?: (data: T) => number | undefined): Data<T> {
  const [state, setState] = useState<{ data: T | undefined; error: string | undefined }>({
    data: undefined,
    error: undefined,
  });
  const [version, setVersion] = useState(feed().version);
  const [nonce, setNonce] = useState(0);
  const latest = useRef(0);
  const first = useRef(true);

  // Layout effects: the feed's poll and the fetch are asked for as soon as the view is in the page, not a
  // frame later when the browser has painted it.
  useLayoutEffect(() => feed().subscribe(setVersion), []);
  useLayoutEffect(() => {
    const n = ++latest.current;
    const answer = fetch();
    if (first.current) {
      first.current = false;
      feed().first(seqOf ? answer.then(seqOf) : undefined);
    }
    answer.then(
      (data) => {
        if (n === latest.current) setState((s) => ({ data: keep(s.data, data), error: undefined }));
      },
      (e) => {
        if (n === latest.current && !isAbort(e)) setState((s) => ({ data: s.data, error: errorText(e) }));
      },
    );
    // The caller names what its fetch reads in `deps`; the fetch itself is a new closure on every draw.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [version, nonce, ...deps]);
  useEffect(
    () => () => {
      latest.current += 1;
    },
    [],
  );
  const reload = useCallback(() => setNonce((x) => x + 1), []);
  return { data: state.data, error: state.error, reload };
}

// `next` with every part that equals the same part of `prev` replaced by that part of `prev` (answers are
// plain JSON), and `prev` itself when the two are equal. An answer fetched again after a change elsewhere
// then hands the same objects to the parts of a view it does not change, which memoised parts skip.
export function keep<T>(prev: unknown, next: T): T {
  if (prev === next || typeof prev !== 'object' || typeof next !== 'object' || prev === null || next === null)
    return next;
  if (Array.isArray(next)) {
    if (!Array.isArray(prev)) return next;
    let same = prev.length === next.length;
    const out = next.map((v, i) => {
      const k = keep(prev[i], v);
      if (k !== prev[i]) same = false;
      return k;
    });
    return (same ? prev : out) as T;
  }
  if (Array.isArray(prev)) return next;
  const p = prev as Record<string, unknown>;
  const q = next as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  let same = true;
  let n = 0;
  for (const key in q) {
    n++;
    const k = keep(p[key], q[key]);
    if (k !== p[key] || !(key in p)) same = false;
    out[key] = k;
  }
  if (same && n !== Object.keys(p).length) same = false;
  return (same ? prev : out) as T;
}

let early: Promise<Overview> | null = null;

// The overview asked for beside the start check when the app opens on it, with the token being checked
// (the stored one when none is given): the first paint then waits for one round trip rather than two. The
// first overview view takes it; each check replaces it, and the frame drops one left over once it is in the
// page, so no view shows an answer older than itself.
export function askOverviewEarly(token?: string): void {
  early = api.overviewAs(token);
  early.catch(() => undefined); // a refusal is the check's to tell
}

export function dropEarlyOverview(): void {
  early = null;
}

// The overview, fetched again on every change. Its answer carries the change sequence it was read at.
export function useOverview(): Data<Overview> {
  return useData(
    () => {
      const e = early;
      early = null;
      return e ?? api.overview();
    },
    [],
    (o) => o.seq,
  );
}

export function useNow(interval = 1000): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), interval);
    return () => clearInterval(t);
  }, [interval]);
  return now;
}

export function useRoute(): string[] {
  const [parts, setParts] = useState(() => segments(location.hash));
  useEffect(() => {
    const on = () => setParts(segments(location.hash));
    window.addEventListener('hashchange', on);
    return () => window.removeEventListener('hashchange', on);
  }, []);
  return parts;
}

export interface Action {
  busy: boolean;
  error: string | undefined;
  run: (work: () => Promise<unknown>) => Promise<boolean>;
  clear: () => void;
}

export function useAction(): Action {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const run = useCallback(async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError(undefined);
    try {
      await work();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  const clear = useCallback(() => setError(undefined), []);
  return { busy, error, run, clear };
}
