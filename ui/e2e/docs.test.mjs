// The README's first build, as a newcomer follows it: its commands make the repository, its project file goes
// into the projects folder of a fresh data directory, the run started by hand shows its log in the page and in
// the folder the README names, and once live a new commit starts a run (here at once, through the push hook).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { browser, Engine, freePort, openPage, pair } from './harness.mjs';

const README = readFileSync(path.resolve(import.meta.dirname, '../../README.md'), 'utf8');

// The fenced blocks of the README's section "Your first build": [info, text].
function firstBuildBlocks() {
  const start = README.indexOf('## Your first build');
  assert.ok(start >= 0, 'the README has its first build');
  const next = README.indexOf('\n## ', start + 1);
  const section = README.slice(start, next < 0 ? undefined : next);
  return [...section.matchAll(/^```(\w*)\n([\s\S]*?)^```$/gm)].map((m) => [m[1], m[2]]);
}

const state = {};

before(async () => {
  const root = mkdtempSync(path.join(tmpdir(), 'tarnwell-readme-'));
  const home = path.join(root, 'home');
  mkdirSync(home);
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    GIT_CONFIG_GLOBAL: '/dev/null',
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_AUTHOR_NAME: 'Ada Builder',
    GIT_AUTHOR_EMAIL: 'ada@example.com',
    GIT_COMMITTER_NAME: 'Ada Builder',
    GIT_COMMITTER_EMAIL: 'ada@example.com',
  };
  const blocks = firstBuildBlocks();
  const commands = blocks.find(([info]) => info === 'sh');
  const project = blocks.find(([info, text]) => info === 'yaml' && text.startsWith('# ~/.tarnwell/projects/'));
  assert.ok(commands && project, 'the first build shows its commands and its project file');
  execFileSync('sh', ['-e', '-c', commands[1]], { env, cwd: home });

  // The data directory the README names, as a fresh install has it; only the port and the disk check differ.
  const data = path.join(home, '.tarnwell');
  const file = project[1].split('\n')[0].slice(2).replace('~', home);
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, project[1].replaceAll('/home/you', home));
  const port = await freePort();
  writeFileSync(path.join(data, 'config.yml'), `port: ${port}\nmin_free_gb: 0\n`);

  const e = new Engine();
  e.root = root;
  e.data = data;
  e.secretsFile = path.join(root, 'secrets.json');
  e.tailnetDir = path.join(root, 'tailnet');
  mkdirSync(path.join(e.tailnetDir, 'bin'), { recursive: true });
  mkdirSync(path.join(e.tailnetDir, 'state'));
  copyFileSync(path.resolve(import.meta.dirname, '../../tests/fakes/tailscale.sh'), path.join(e.tailnetDir, 'bin', 'tailscale'));
  chmodSync(path.join(e.tailnetDir, 'bin', 'tailscale'), 0o755);
  writeFileSync(
    path.join(root, 'login-env'),
    Object.entries(env)
      .map(([k, v]) => `${k}=${v}\0`)
      .join(''),
  );
  const shell = path.join(root, 'login-shell');
  writeFileSync(shell, `#!/bin/sh\nexec cat '${path.join(root, 'login-env')}'\n`);
  chmodSync(shell, 0o755);
  state.engine = e;
  state.env = env;
  state.repo = path.join(home, 'hello');
  state.data = data;
  const [launched, b] = await Promise.allSettled([e.launch(shell), browser()]);
  state.browser = b.value;
  for (const r of [launched, b]) if (r.status === 'rejected') throw r.reason;
});

after(async () => {
  await state.browser?.close();
  await state.engine?.stop();
});

describe('the README', () => {
  it('builds its first project by hand, then live on a new commit', async () => {
    const { engine } = state;
    const page = await openPage(state.browser);
    await pair(page, engine);
    await page.getByRole('heading', { name: 'Hello' }).waitFor();
    const row = page.locator('.pipeline-row', { hasText: 'build' });

    // By hand: Run, then Start run with the branch left empty.
    await row.getByRole('button', { name: 'Run', exact: true }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Start run' }).click();
    await page.locator('.run-page').waitFor();
    await page.getByText('hello from main').waitFor({ timeout: 120_000 });
    const id = Number(new URL(page.url()).hash.split('/').pop());
    const run = await engine.until('the run to pass', async () => {
      const r = await engine.runState(id);
      return r.run.state === 'success' ? r : null;
    });
    const log = path.join(state.data, 'logs', String(run.run.id), `${run.jobs[0].id}.log`);
    assert.ok(existsSync(log), log);
    assert.match(readFileSync(log, 'utf8'), /hello from main/);

    // Live: a new commit on main starts a run by itself; the push hook makes the look happen at once.
    await page.goto(`${engine.url}/#/`);
    await row.getByRole('button', { name: 'Go live' }).click();
    await row.getByText('Live', { exact: true }).waitFor();
    // Going live asks for a look at the project, which takes the branch's head as seen and then bumps the
    // change sequence; the push hook asks again until a look has ended.
    const hook = await engine.token('notify', 'push hook');
    const seq = async () => (await engine.call('GET', '/api/changes?after=0&wait=0')).json.seq;
    const looked = await seq();
    await engine.until('a look at the live pipeline', async () => {
      assert.equal((await engine.call('POST', '/api/notify/hello', undefined, hook.token)).status, 200);
      return (await seq()) > looked;
    });
    writeFileSync(path.join(state.repo, 'test.sh'), 'echo "hello again from $TARNWELL_BRANCH"\n');
    execFileSync('git', ['-C', state.repo, 'commit', '--quiet', '-am', 'Second commit'], { env: state.env });
    await engine.until('a push run to pass', async () => {
      assert.equal((await engine.call('POST', '/api/notify/hello', undefined, hook.token)).status, 200);
      const runs = (await engine.call('GET', '/api/runs?project=hello&pipeline=build')).json.runs;
      return runs.find((r) => r.event === 'push' && r.state === 'success');
    });
    await page.context().close();
  });
});
