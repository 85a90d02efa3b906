// A real engine (the tests' host program) on a temporary data directory with a fixture project on a local
// bare repository, and Debian's chromium driven through playwright-core. No browser is ever downloaded.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { after, afterEach, before } from 'node:test';
import { chromium } from 'playwright-core';
import { machineTexts } from '../src/machine.js';

export const HOST = process.env.TW_HOST_PROGRAM ?? path.resolve(import.meta.dirname, '../../build/tarnwell-host');
// The app's names for the machine, as the build on this platform chose them.
export const MACHINE = machineTexts(process.platform === 'darwin');
export const CHROMIUM = process.env.TW_CHROMIUM ?? '/usr/bin/chromium';
// Screenshots for a person to look at (CI keeps the folder as an artifact).
export const SHOTS = process.env.TW_SCREENSHOTS ?? path.resolve(import.meta.dirname, '../test-results/screenshots');
// The tailnet program's stand-in, kept with the engine's own tests.
const FAKE_TAILSCALE = path.resolve(import.meta.dirname, '../../tests/fakes/tailscale.sh');

// A port of 127.0.0.1 that nothing listens on now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function git(cwd, env, ...args) {
  return execFileSync('git', ['-C', cwd, ...args], { env, encoding: 'utf8' }).trim();
}

// The default project: one pipeline "ci" on branch main; `jobs` is the YAML of its job list.
export const SIMPLE_JOBS = `    - id: build
      name: Build
      steps: ["echo building"]
`;

export class Engine {
  // files: extra files for the repository's first commit; subject: its message.
  // pipelines: how many pipelines each project has ("ci", then "ci1", "ci2", ...), all with the same jobs.
  static async start({
    jobs = SIMPLE_JOBS,
    subject = 'First commit',
    branch = 'main',
    files = {},
    extraProjects = {},
    pipelines = 1,
  } = {}) {
    const e = new Engine();
    e.root = mkdtempSync(path.join(tmpdir(), 'tarnwell-ui-'));
    e.data = path.join(e.root, 'data');
    // Secrets go to a file of the test's own, never a keychain of the machine.
    e.secretsFile = path.join(e.root, 'secrets.json');
    // The engine asks only the stand-in for the tailnet, never a real program the machine may have. With no
    // state written it answers as a machine where Tailscale is not running.
    e.tailnetDir = path.join(e.root, 'tailnet');
    mkdirSync(path.join(e.tailnetDir, 'bin'), { recursive: true });
    mkdirSync(path.join(e.tailnetDir, 'state'));
    copyFileSync(FAKE_TAILSCALE, path.join(e.tailnetDir, 'bin', 'tailscale'));
    chmodSync(path.join(e.tailnetDir, 'bin', 'tailscale'), 0o755);
    const home = path.join(e.root, 'home');
    mkdirSync(path.join(e.data, 'projects'), { recursive: true });
    mkdirSync(home, { recursive: true });
    e.gitEnv = {
      PATH: process.env.PATH,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      GIT_CONFIG_GLOBAL: '/dev/null',
      GIT_CONFIG_NOSYSTEM: '1',
      GIT_AUTHOR_NAME: 'Ada Builder',
      GIT_AUTHOR_EMAIL: 'ada@example.com',
      GIT_COMMITTER_NAME: 'Ada Builder',
      GIT_COMMITTER_EMAIL: 'ada@example.com',
    };
    e.origin = path.join(e.root, 'origin.git');
    e.work = path.join(e.root, 'work');
    mkdirSync(e.origin);
    mkdirSync(e.work);
    git(e.origin, e.gitEnv, 'init', '--quiet', '--bare', '-b', 'main');
    git(e.work, e.gitEnv, 'init', '--quiet', '-b', 'main');
    git(e.work, e.gitEnv, 'remote', 'add', 'origin', `file://${e.origin}`);
    writeFileSync(path.join(e.work, 'README'), 'fixture\n');
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(path.dirname(path.join(e.work, name)), { recursive: true });
      writeFileSync(path.join(e.work, name), text);
    }
    git(e.work, e.gitEnv, 'add', '-A');
    git(e.work, e.gitEnv, 'commit', '--quiet', '-m', subject);
    git(e.work, e.gitEnv, 'push', '--quiet', 'origin', 'main');
    if (branch !== 'main') git(e.work, e.gitEnv, 'push', '--quiet', 'origin', `main:${branch}`);

    e.port = await freePort();
    writeFileSync(path.join(e.data, 'config.yml'), `port: ${e.port}\nmin_free_gb: 0\npoll_seconds: 3600\n`);
    e.writeProject('demo', jobs, pipelines);
    for (const [id, j] of Object.entries(extraProjects)) e.writeProject(id, j, pipelines);

    // The login shell the engine reads its environment from: the fixture's, printed at once.
    const envText = Object.entries(e.gitEnv)
      .map(([k, v]) => `${k}=${v}\0`)
      .join('');
    writeFileSync(path.join(e.root, 'login-env'), envText);
    const shell = path.join(e.root, 'login-shell');
    writeFileSync(shell, `#!/bin/sh\nexec cat '${path.join(e.root, 'login-env')}'\n`);
    chmodSync(shell, 0o755);

    await e.launch(shell);
    return e;
  }

  // A project file; `branch: null` gives pipelines that watch nothing (they only run when started).
  writeProject(id, jobs, pipelines = 1, { branch = 'main' } = {}) {
    let yaml = `id: ${id}\nname: ${id === 'demo' ? 'Demo' : id}\nrepo: file://${this.origin}\npipelines:\n`;
    const watches = branch ? `    branch: ${branch}\n` : '';
    for (let i = 0; i < pipelines; i++) yaml += `  - id: ci${i || ''}\n    name: CI${i || ''}\n${watches}    jobs:\n${jobs}`;
    writeFileSync(path.join(this.data, 'projects', `${id}.yml`), yaml);
  }

  // One state file of the tailnet stand-in (see tests/fakes/tailscale.sh): an object is written as JSON.
  tailnet(name, value) {
    const file = path.join(this.tailnetDir, 'state', name);
    if (value === undefined) rmSync(file, { force: true });
    else writeFileSync(file, typeof value === 'string' ? value : JSON.stringify(value));
  }

  // The stand-in as a signed-in machine named `host` that serves this engine's port once asked to.
  tailnetReady(host = 'mac.tail1a2b.ts.net') {
    const served = {
      TCP: { [this.port]: { HTTPS: true } },
      Web: { [`${host}:${this.port}`]: { Handlers: { '/': { Proxy: `http://127.0.0.1:${this.port}` } } } },
    };
    this.tailnet('status.json', { BackendState: 'Running', Self: { DNSName: `${host}.` } });
    this.tailnet('serve.json', {});
    this.tailnet('after-serve.json', served);
    this.tailnet('after-off.json', {});
    return `https://${host}:${this.port}`;
  }

  launch(shell) {
    this.shell = shell;
    return new Promise((resolve, reject) => {
      const args = [this.data, '--login-shell', shell, '--tailscale', path.join(this.tailnetDir, 'bin', 'tailscale')];
      const env = { ...process.env, TARNWELL_SECRETS_FILE: this.secretsFile };
      const child = spawn(HOST, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
      this.child = child;
      let out = '';
      let err = '';
      child.stderr.on('data', (d) => (err += d));
      child.stdout.on('data', (d) => {
        out += d;
        const m = /port=(\d+)\ntoken=(\S+)\n/.exec(out);
        if (m) {
          this.port = Number(m[1]);
          this.adminToken = m[2];
          resolve();
        }
      });
      child.once('exit', (code, signal) => {
        const why = new Error(`tarnwell-host exited (${code ?? signal}): ${err}`);
        // After it started, an exit nobody asked for is reported at once rather than as a page that never loads.
        if (this.adminToken) console.error(why.message);
        reject(why);
      });
    });
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  // One API call as a client outside the browser.
  async call(method, route, body, token = this.adminToken, headers = {}) {
    const res = await fetch(this.url + route, {
      method,
      headers: { Authorization: `Bearer ${token}`, ...(body ? { 'Content-Type': 'application/json' } : {}), ...headers },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      json = null;
    }
    return { status: res.status, json, text, headers: res.headers };
  }

  async token(scope, name = `${scope} token`, labels = []) {
    const r = await this.call('POST', '/api/tokens', { name, scope, labels });
    if (r.status !== 200) throw new Error(`token: ${r.text}`);
    return { id: r.json.row.id, token: r.json.token };
  }

  async startRun(body) {
    const r = await this.call('POST', '/api/runs', { project: 'demo', pipeline: 'ci', ...body });
    if (r.status !== 200) throw new Error(`start: ${r.text}`);
    return r.json.run;
  }

  // Waits on a condition of the engine's state, with a generous deadline (no fixed sleeps).
  async until(what, fn, deadlineMs = 120_000) {
    const end = Date.now() + deadlineMs;
    for (;;) {
      const v = await fn();
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  async runState(id) {
    return (await this.call('GET', `/api/runs/${id}`)).json;
  }

  // SIGTERM, and the wait for the host's exit: it stops its builds first (a step that ignores SIGTERM is
  // killed at the end of its grace), so no step outlives it in the folder removed here.
  async stop() {
    if (this.child && this.child.exitCode === null) {
      // The report of an unexpected exit goes first; then the wait for this one (in that order, or the
      // wait is removed with it and never ends).
      this.child.removeAllListeners('exit');
      const exited = new Promise((r) => this.child.once('exit', r));
      this.child.kill('SIGTERM');
      await exited;
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}

// Every violation of the page's policy, gathered from the page itself (init scripts are outside the policy)
// and reported to the test as it happens.
const WATCH = `
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    const v = { directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample, page: location.pathname };
    window.__violations.push(v);
    window.__reportViolation?.(v);
  });
`;

// The violations reported by any page since the last test ended: each test fails on any.
const reported = [];

// One engine and one browser for a test file: started before its first test, stopped after its last.
// The answer's fields are filled in by then. `open` gives a fresh page (see openPage); `page` one paired with
// the admin token (or `token`) and showing the overview.
export function useEngine(options = {}) {
  const shared = {
    engine: undefined,
    browser: undefined,
    open: (opts) => openPage(shared.browser, opts),
    async page(opts = {}) {
      const { token, ...rest } = opts;
      const page = await openPage(shared.browser, rest);
      await pair(page, shared.engine, token ?? shared.engine.adminToken);
      await page.getByRole('heading', { name: 'Running now' }).waitFor();
      return page;
    },
  };
  before(async () => {
    const [e, b] = await Promise.allSettled([Engine.start(options), browser()]);
    shared.engine = e.value;
    shared.browser = b.value;
    for (const r of [e, b]) if (r.status === 'rejected') throw r.reason;
  });
  afterEach(() => {
    assert.deepEqual(reported.splice(0), [], 'the page broke its policy');
  });
  after(async () => {
    await shared.browser?.close();
    await shared.engine?.stop();
  });
  return shared;
}

export async function browser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// A fresh browser context (its own storage) with the policy watch and a record of every API request.
// `record: false` leaves the page's network unwatched (benchmarks: watching costs the page time).
export async function openPage(b, { width = 1280, height = 900, dark = false, record = true } = {}) {
  const context = await b.newContext({ viewport: { width, height }, colorScheme: dark ? 'dark' : 'light' });
  await context.exposeBinding('__reportViolation', (_source, v) => void reported.push(v));
  await context.addInitScript(WATCH);
  const page = await context.newPage();
  page.requests = [];
  if (record)
    page.on('request', (r) => {
      if (new URL(r.url()).pathname.startsWith('/api/')) page.requests.push(r);
    });
  page.on('dialog', (d) => {
    page.dialogs = [...(page.dialogs ?? []), d.message()];
    void (page.answerDialogs === false ? d.dismiss() : d.accept());
  });
  return page;
}

// The page's violations so far.
export async function violations(page) {
  return page.evaluate(() => window.__violations);
}

// Fails unless nothing on the page (the whole document, the scrollers' content aside) is wider than the
// window.
export async function assertFitsWidth(page, what) {
  const { scroll, client } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    client: document.documentElement.clientWidth,
  }));
  assert.ok(scroll <= client, `${what}: the page is ${scroll} px wide in a window of ${client} px`);
}

export async function pair(page, engine, token = engine.adminToken) {
  await page.goto(`${engine.url}/#/pair?token=${token}`);
}

// A full page, as a person scrolling through it would see it: what the app leaves undrawn until it comes near
// the screen (cards, log blocks) is drawn first, through the object model, which the page's policy allows.
export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.evaluate(() => {
    for (const el of document.querySelectorAll('body *'))
      if (getComputedStyle(el).contentVisibility === 'auto') el.style.contentVisibility = 'visible';
  });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}
