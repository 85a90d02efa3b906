// The web app's benchmarks, in Debian's chromium against a hosted engine. Prints name=value lines.
//   node bench/ui/run.mjs   (after the build; make bench runs it)
import { spawn } from 'node:child_process';
import { writeFileSync, existsSync, rmSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import path from 'node:path';
import { browser, Engine, openPage, pair } from '../../ui/e2e/harness.mjs';

const LINES = 1_000_000;
const stop = path.join(tmpdir(), `tarnwell-bench-stop-${process.pid}`);
const go = path.join(tmpdir(), `tarnwell-bench-go-${process.pid}`);

// ~100 bytes a line with the engine's time and kind: about 100 MB.
const BIG = `    - id: big
      name: Big log
      steps: ["awk 'BEGIN { for (i = 1; i <= ${LINES}; i++) printf \\"line %d of the long log: abcdefghijklmnopqrstuvwxyz0123456789abcdefghij\\\\n\\", i }'"]
`;
const FAST = `    - id: fast
      name: Fast log
      steps: ["while [ ! -e '${go}' ]; do sleep 0.05; done; awk 'BEGIN { for (i = 1; i <= 400000; i++) printf \\"fast %d\\\\n\\", i }'"]
`;
const BLOCK = `    - id: hold
      name: Hold
      steps: ["while [ ! -e '${stop}' ]; do sleep 0.2; done"]
`;

const finished = (r) => ['success', 'failed', 'cancelled', 'skipped'].includes(r.run.state);

async function heapMiB(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return usedSize / 1024 / 1024;
}

// The texts of the last few rows shown, found from the end: a check on every frame must not cost what
// looking through all 4000 rows costs, or it measures itself.
const LAST_TEXTS = `window.lastTexts = () => {
  const out = [];
  const back = (el) => {
    for (let r = el; r && out.length < 5; r = r.previousElementSibling)
      if (r.classList.contains('line')) out.push(r.querySelector('.text')?.textContent ?? '');
      else back(r.lastElementChild);
  };
  back(document.querySelector('.log-lines .rows')?.lastElementChild);
  return out;
};`;

async function logBench(b) {
  const engine = await Engine.start({ extraProjects: { big: BIG, fast: FAST } });
  try {
    const run = await engine.startRun({ project: 'big' });
    const done = await engine.until(
      'the big log',
      async () => {
        const s = await engine.runState(run.id);
        return finished(s) && s;
      },
      600_000,
    );
    console.error(`# the big job: ${done.run.state}, ${done.jobs[0].log_bytes} bytes of log`);
    const page = await openPage(b);
    await page.addInitScript(LAST_TEXTS);
    await pair(page, engine);
    await page.getByRole('heading', { name: 'Running now' }).waitFor();
    const t0 = Date.now();
    await page.goto(`${engine.url}/#/runs/${run.id}`);
    // The job's last line; the engine may write a line of its own after it.
    await page.waitForFunction((n) => lastTexts().some((t) => t.startsWith(`line ${n} `)), LINES, {
      timeout: 600_000,
      polling: 'raf',
    });
    console.log(`log_100mb_last_line_ms=${Date.now() - t0}`);
    console.log(`log_100mb_heap_mib=${(await heapMiB(page)).toFixed(1)}`);
    await page.context().close();

    // A job writing as fast as it can, with the viewer open from its start.
    const live = await openPage(b);
    await live.addInitScript(LAST_TEXTS);
    await pair(live, engine);
    await live.getByRole('heading', { name: 'Running now' }).waitFor();
    await live.evaluate(() => {
      window.__gap = 0;
      let last = performance.now();
      const tick = (t) => {
        window.__gap = Math.max(window.__gap, t - last);
        last = t;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const fast = await engine.startRun({ project: 'fast' });
    await live.goto(`${engine.url}/#/runs/${fast.id}`);
    // The job writes once its log is on the screen: a job done before the page has drawn is no live log.
    await live.locator('.log-bar').waitFor({ timeout: 600_000 });
    writeFileSync(go, '');
    const shown = () =>
      live.evaluate(() => Number((/([\d,]+) lines/.exec(document.querySelector('.log-bar')?.textContent ?? '') ?? [0, '0'])[1].replace(/,/g, '')));
    await live.waitForFunction(() => /[1-9][\d,]* lines/.test(document.querySelector('.log-bar')?.textContent ?? ''), null, { timeout: 600_000 });
    const s0 = Date.now();
    const n0 = await shown();
    await live.waitForFunction(() => lastTexts().includes('fast 400000'), null, { timeout: 600_000, polling: 100 });
    const n1 = await shown();
    const secs = (Date.now() - s0) / 1000;
    console.log(`live_log_lines_per_s=${Math.round((n1 - n0) / Math.max(secs, 0.001))}`);
    console.log(`live_log_max_frame_gap_ms=${Math.round(await live.evaluate(() => window.__gap))}`);
    await live.context().close();
  } finally {
    await engine.stop();
    if (existsSync(go)) rmSync(go);
  }
}

// The overview's first paint after pairing, in a fresh browser context each time: the median of a few.
const PAINTS = 3;

async function paintOverview(b, engine) {
  const page = await openPage(b);
  const t0 = Date.now();
  await pair(page, engine);
  await page.waitForFunction(
    () =>
      document.querySelectorAll('.card.project').length === 20 &&
      document.querySelectorAll('a.active-run').length === 100,
    null,
    { timeout: 600_000, polling: 'raf' },
  );
  const ms = Date.now() - t0;
  await page.context().close();
  return ms;
}

async function medianPaint(b, engine) {
  const times = [];
  for (let i = 0; i < PAINTS; i++) times.push(await paintOverview(b, engine));
  times.sort((x, y) => x - y);
  console.error(`# overview paints: ${times.join(', ')} ms`);
  return times[Math.floor(times.length / 2)];
}

// Every core kept busy by stress-ng while `work` runs; null when stress-ng is not installed.
async function underLoad(work) {
  const cores = availableParallelism();
  const stress = spawn('stress-ng', ['--cpu', String(cores), '--timeout', '900s', '--quiet'], {
    stdio: 'ignore',
    detached: true,
  });
  const started = await new Promise((resolve) => {
    stress.once('spawn', () => resolve(true));
    stress.once('error', () => resolve(false));
  });
  if (!started) {
    console.error('# stress-ng is not installed: no figure under load');
    return null;
  }
  try {
    // Its workers up and spinning before the measurement starts.
    await new Promise((r) => setTimeout(r, 1000));
    return await work();
  } finally {
    try {
      process.kill(-stress.pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
}

async function overviewBench(b) {
  const projects = {};
  for (let p = 1; p < 20; p++) projects[`p${p}`] = BLOCK;
  const engine = await Engine.start({ jobs: BLOCK, extraProjects: projects, pipelines: 5 });
  try {
    const ids = ['demo', ...Object.keys(projects)];
    for (let i = 0; i < 100; i++)
      await engine.startRun({ project: ids[i % ids.length], pipeline: `ci${i % 5 || ''}` });
    console.log(`overview_ms=${await medianPaint(b, engine)}`);
    const loaded = await underLoad(() => medianPaint(b, engine));
    if (loaded !== null) console.log(`overview_ms_under_load=${loaded}`);
  } finally {
    writeFileSync(stop, '');
    await engine.stop();
    if (existsSync(stop)) rmSync(stop);
  }
}

// Either bench alone: node bench/ui/run.mjs overview|log
const only = process.argv[2];
const b = await browser();
try {
  if (!only || only === 'overview') await overviewBench(b);
  if (!only || only === 'log') await logBench(b);
} finally {
  await b.close();
}
