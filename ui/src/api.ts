// The engine's API as the app sees it: the token store, the one network function and its table of calls.

export class EngineError extends Error {
  status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = 'EngineError';
    this.status = status;
  }
}

export type Scope = 'view' | 'operate' | 'admin' | 'agent' | 'notify' | string;
export type State = 'pending' | 'queued' | 'running' | 'success' | 'failed' | 'cancelled' | 'skipped' | string;

export interface Run {
  id: number;
  project: string;
  pipeline: string;
  number: number;
  event: string;
  branch: string;
  pr: number | null;
  sha: string;
  message: string;
  author: string;
  state: State;
  label: string;
  note: string;
  live: boolean;
  created_at: number | null;
  started_at: number | null;
  finished_at: number | null;
}

export interface Job {
  id: number;
  key: string;
  name: string;
  state: State;
  needs: string[];
  runs_on: string[];
  steps: string[];
  step_index: number | null;
  summary: string;
  problem: string;
  warnings: number;
  executor: string;
  waiting: string;
  log_bytes: number;
  started_at: number | null;
  finished_at: number | null;
}

export interface Artifact {
  id: number;
  job_id: number;
  path: string;
  size: number;
}

export interface Trigger {
  push: string | null;
  pull_requests: boolean;
}

export interface Pipeline {
  id: string;
  name: string;
  description: string;
  default_branch: string;
  error: string | null;
  live: boolean;
  trigger: Trigger;
  latest: Run | null;
  jobs: { id: string; name: string }[];
}

export interface Project {
  id: string;
  name: string;
  github_repo: string;
  status: { error: string | null };
  pipelines: Pipeline[];
}

export interface Agent {
  token_id: number;
  name: string;
  labels: string[];
  online: boolean;
  last_seen: number | null;
  job_id: number | null;
}

export interface Overview {
  active: { run: Run; jobs: Job[] }[];
  projects: Project[];
  project_errors: { file: string; error: string }[];
  notices: { at: number; project: string; text: string }[];
  executors?: { agents?: Agent[]; local?: { labels: string[] } };
  seq?: number;
}

export interface Me {
  name: string;
  scope: Scope;
}

export interface TokenRow {
  id: number;
  name: string;
  scope: Scope;
  labels: string;
  last_used_at: number | null;
  last_used_by: string;
}

export interface SecretRow {
  name: string;
  pipeline: string;
  origin: string;
}

export interface Tailnet {
  serving: boolean;
  url: string | null;
  host: string | null;
  funnel: boolean;
  error: string | null;
}

export interface Settings {
  poll_seconds: number;
  keep_runs: number;
  min_free_gb: number;
  labels: string[];
  port: number;
  [k: string]: unknown;
}

// ---- the token store ------------------------------------------------------------------------------

const KEY = 'tarnwell.token';

// Requests always go to the page's own origin; `url` stays the empty text.
let connection: { url: string; token: string } | null = null;
let onUnauthorised: () => void = () => {};

export function setUnauthorisedHook(hook: () => void): void {
  onUnauthorised = hook;
}

export function loadToken(): boolean {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(KEY);
  } catch {
    stored = null;
  }
  const token = (stored ?? '').trim();
  connection = token ? { url: '', token } : null;
  return connection !== null;
}

export function saveToken(token: string): void {
  const trimmed = token.trim();
  localStorage.setItem(KEY, trimmed);
  connection = { url: '', token: trimmed };
}

export function forgetToken(): void {
  try {
    localStorage.removeItem(KEY);
  } catch {
    // nothing stored to forget
  }
  connection = null;
}

export function connected(): boolean {
  return connection !== null;
}

// ---- the network function -------------------------------------------------------------------------

export function isAbort(e: unknown): boolean {
  return e instanceof DOMException ? e.name === 'AbortError' : (e as { name?: string } | null)?.name === 'AbortError';
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

async function readJson(res: Response): Promise<unknown> {
  const text = await res.text();
  return text === '' ? null : JSON.parse(text);
}

// `token`: a token to try instead of the stored one. Its refusal leaves the stored token and the app's access
// alone.
export async function request<T = any>(
  path: string,
  options: RequestInit = {},
  timeoutMs = 20_000,
  signal?: AbortSignal,
  token?: string,
): Promise<T> {
  const bearer = token ?? connection?.token;
  if (!connection && token === undefined) throw new EngineError('not connected', 401);
  const ctl = new AbortController();
  // A time-out is a failure to show, not an abort a view may drop as its own doing.
  const timer = setTimeout(
    () => ctl.abort(new Error(`the engine did not answer within ${Math.round(timeoutMs / 1000)} s`)),
    timeoutMs,
  );
  const forward = () => ctl.abort();
  if (signal) {
    if (signal.aborted) ctl.abort();
    else signal.addEventListener('abort', forward);
  }
  try {
    const headers: Record<string, string> = { Authorization: `Bearer ${bearer}` };
    if (options.body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch((connection?.url ?? '') + path, { ...options, headers, signal: ctl.signal });
    if (res.status === 401 && token === undefined) {
      forgetToken();
      onUnauthorised();
    }
    if (!res.ok) {
      let message = `the engine answered ${res.status}`;
      try {
        const body = (await readJson(res)) as { error?: unknown } | null;
        if (body && typeof body.error === 'string' && body.error) message = body.error;
      } catch {
        // not JSON: the status says it all
      }
      throw new EngineError(message, res.status);
    }
    return (await readJson(res)) as T;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', forward);
  }
}

export function get<T = any>(path: string, signal?: AbortSignal, timeoutMs = 20_000): Promise<T> {
  return request<T>(path, {}, timeoutMs, signal);
}

export function send<T = any>(method: string, path: string, body?: unknown): Promise<T> {
  const options: RequestInit = { method };
  if (body !== undefined) options.body = JSON.stringify(body);
  return request<T>(path, options, 120_000);
}

const enc = encodeURIComponent;

export const api = {
  me: () => get<Me>('/api/me'),
  // Whom a token belongs to, asked before it is stored.
  meAs: (token: string) => request<Me>('/api/me', {}, 20_000, undefined, token.trim()),
  overview: () => get<Overview>('/api/overview'),
  // The overview with a token being checked (the stored one when none is given): a refusal leaves the
  // stored token and the app's access alone.
  overviewAs: (token?: string) =>
    request<Overview>('/api/overview', {}, 20_000, undefined, token ?? connection?.token ?? ''),
  changes: (after: number, signal?: AbortSignal) =>
    get<{ seq: number }>(`/api/changes?after=${after}&wait=25`, signal, 40_000),
  runs: (project: string, pipeline: string) =>
    get<{ runs: Run[] }>(`/api/runs?project=${enc(project)}&pipeline=${enc(pipeline)}&limit=40`),
  run: (id: number) => get<{ run: Run; jobs: Job[]; artifacts: Artifact[] }>(`/api/runs/${id}`),
  log: (jobId: number, offset: number, wait: number, signal?: AbortSignal) =>
    get<{ offset: number; text: string; done: boolean }>(
      `/api/jobs/${jobId}/log?offset=${offset}&wait=${wait}`,
      signal,
      (wait + 15) * 1000,
    ),
  start: (body: { project: string; pipeline: string; ref?: string; jobs?: string[] }) =>
    send<{ run: Run }>('POST', '/api/runs', body),
  act: (id: number, action: 'cancel' | 'retry' | 'rerun') =>
    send<{ run?: Run }>('POST', `/api/runs/${id}/${action}`, {}),
  setLive: (project: string, pipeline: string, live: boolean) =>
    send<unknown>('PUT', '/api/live', { project, pipeline, live }),
  tokens: () => get<{ tokens: TokenRow[] }>('/api/tokens'),
  createToken: (name: string, scope: Scope, labels: string[]) =>
    send<{ row: TokenRow; token: string }>('POST', '/api/tokens', { name, scope, labels }),
  deleteToken: (id: number) => send<unknown>('DELETE', `/api/tokens/${id}`),
  secrets: (project: string) =>
    get<{ secrets: SecretRow[]; infisical?: { domain?: string; error?: string } | null }>(
      `/api/secrets?project=${enc(project)}`,
    ),
  setSecret: (scope: string, name: string, value: string) =>
    send<unknown>('PUT', '/api/secrets', { scope, name, value }),
  settings: () => get<{ settings: Settings; projects_dir: string; data_dir: string }>('/api/settings'),
  saveSettings: (values: { poll_seconds: number; keep_runs: number; min_free_gb: number }) =>
    send<unknown>('PUT', '/api/settings', values),
  reload: () => send<{ errors: { file: string; error: string }[] }>('POST', '/api/reload', {}),
  tailnet: () => get<{ tailnet: Tailnet }>('/api/tailnet', undefined, 45_000),
  setTailnet: (serving: boolean) => send<{ tailnet: Tailnet }>('POST', '/api/tailnet', { serving }),
  download,
};

// A kept file, saved under the last part of its path. Its own fetch: no time-out (files can be large), and
// a refusal does not end the app's access.
export async function download(artifact: Artifact): Promise<void> {
  if (!connection) return;
  const res = await fetch(`${connection.url}/api/artifacts/${artifact.id}`, {
    headers: { Authorization: `Bearer ${connection.token}` },
  });
  if (!res.ok) throw new EngineError(`the engine answered ${res.status}`, res.status);
  const blob = await res.blob();
  const href = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = href;
  a.download = artifact.path.slice(artifact.path.lastIndexOf('/') + 1);
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(href), 10_000);
}
