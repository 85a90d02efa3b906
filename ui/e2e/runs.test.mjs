// Runs through the app against a real engine: starting with a job subset, the graph, the live log, actions
// and their questions, changes from outside, kept files, and engine texts that stay text.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { describe, it } from 'node:test';
import { assertFitsWidth, pair, shot, useEngine, violations } from './harness.mjs';

const MARKUP_SUBJECT = '<img src=x onerror="window.__pwned=1"><b>bold subject</b>';
const MARKUP_BRANCH = '<i>br</i>';


const DIAMOND = `    - id: top
      name: Top
      steps: ["true"]
    - id: left
      name: Left
      needs: [top]
      steps: ["true"]
    - id: right
      name: Right
      needs: [top]
      steps: ["true"]
    - id: bottom
      name: Bottom
      needs: [left, right]
      steps: ["true"]
`;

const LOGS = `    - id: long
      name: Long log
      steps:
        - "printf '%s\\\\n' '<script>window.__pwned=2</script><b>markup line</b>'"
        - "i=0; while [ $i -lt 4500 ]; do i=$((i+1)); printf '\\\\033[32mline %s\\\\033[0m\\\\033[?25l\\\\n' $i; done"
        - "mkdir -p out && printf 'kept text\\\\n' > out/report.txt"
      artifacts: ["out/report.txt"]
`;

// About 1.4 MB of lines with two- and three-byte characters: several of the engine's 256 KiB answers, so
// a finished job's log is read in stretches at once, cut at line starts that fall between characters.
const WIDE_LINES = 16000;
const WIDE = `    - id: wide
      name: Wide log
      steps: ["awk 'BEGIN { for (i = 1; i <= ${WIDE_LINES}; i++) printf \\"wide %d é€ %s abcdefghijklmnopqrstuvwxyzé€é€é€é€\\\\n\\", i, (i % 3 == 0 ? \\"😀ü\\" : i % 3 == 1 ? \\"€\\" : \\"éé€\\") }'"]
`;

const FAILS = `    - id: broken
      name: Broken
      steps: ["echo boom; exit 3"]
`;

// The live job ticks until this file exists.
const stopFile = path.join(tmpdir(), `tarnwell-ui-stop-${process.pid}`);
const LIVE = `    - id: tick
      name: Tick
      steps: ["i=0; while [ ! -e '${stopFile}' ]; do i=$((i+1)); echo tick $i; sleep 0.05; done; echo finished"]
`;

// A job that ticks until its own file exists, and one that waits for it.
const followStop = path.join(tmpdir(), `tarnwell-ui-follow-${process.pid}`);
const FOLLOW = `    - id: tick
      name: Tick
      steps: ["i=0; while [ ! -e '${followStop}' ]; do i=$((i+1)); echo tick $i; sleep 0.05; done"]
    - id: later
      name: Later
      needs: [tick]
      steps: ["true"]
`;

const app = useEngine({
  jobs: DIAMOND,
  subject: MARKUP_SUBJECT,
  branch: MARKUP_BRANCH,
  extraProjects: { logs: LOGS, live: LIVE, fails: FAILS, wide: WIDE, follow: FOLLOW },
});

const finished = (r) => ['success', 'failed', 'cancelled', 'skipped'].includes(r.run.state);

describe('runs', () => {
  it('starts a run with a job subset and lands on its page', async () => {
    const page = await app.page();
    const card = page.locator('.card.project', { hasText: 'Demo' });
    await card.getByRole('button', { name: 'Run' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', { name: 'Run CI' }).waitFor();
    const start = dialog.getByRole('button', { name: 'Start run' });
    // Every job unticked: nothing to start.
    for (const name of ['Top', 'Left', 'Right', 'Bottom']) await dialog.getByLabel(name).uncheck();
    assert.equal(await start.isDisabled(), true);
    await dialog.getByLabel('Left').check();
    assert.equal(await start.isDisabled(), false);
    await start.click();
    await page.waitForURL(/#\/runs\/\d+$/);
    const id = Number(/#\/runs\/(\d+)$/.exec(page.url())[1]);
    await page.getByRole('group', { name: 'Jobs' }).waitFor();
    const r = await app.engine.until('the run to finish', async () => {
      const s = await app.engine.runState(id);
      return finished(s) && s;
    });
    // What a chosen job needs is added; the rest is left out.
    const states = Object.fromEntries(r.jobs.map((j) => [j.key, j.state]));
    assert.deepEqual(states, { top: 'success', left: 'success', right: 'skipped', bottom: 'skipped' });
    await page.locator('.run-head .state-success').waitFor();
    assert.deepEqual(await violations(page), []);
    await page.context().close();
  });

  it('lays out the graph by columns', async () => {
    const run = await app.engine.startRun({});
    const page = await app.page();
    await page.goto(`${app.engine.url}/#/runs/${run.id}`);
    const graph = page.getByRole('group', { name: 'Jobs' });
    await graph.locator('.column').nth(2).waitFor();
    const cols = await graph.locator('.column').evaluateAll((els) =>
      els.map((c) => [...c.querySelectorAll('.job-name')].map((n) => n.textContent.replace(/^(Waiting|Queued|Running|Passed|Failed|Cancelled|Skipped)/, ''))),
    );
    assert.deepEqual(cols, [['Top'], ['Left', 'Right'], ['Bottom']]);
    await app.engine.until('the run to finish', async () => finished(await app.engine.runState(run.id)));
    await page.locator('.run-head .state-success').waitFor();
    await shot(page, 'run-graph-1280-light');
    await page.context().close();
  });

  it('shows a long log: the last 4000 lines, the earlier ones on request, ANSI stripped, times, markup as text', async () => {
    const run = await app.engine.startRun({ project: 'logs' });
    await app.engine.until('the log run to finish', async () => finished(await app.engine.runState(run.id)));
    const page = await app.page();
    await page.goto(`${app.engine.url}/#/runs/${run.id}`);
    const log = page.getByLabel('Job log');
    // The job's 4500 lines and the engine's own (the checkout, one header per step).
    const bar = page.locator('.log-bar');
    await bar.getByText(/^[\d,]+ lines$/).filter({ hasNotText: /^0 lines/ }).waitFor();
    const count = Number(/([\d,]+) lines/.exec(await bar.textContent())[1].replace(/,/g, ''));
    assert.ok(count > 4500 && count < 4520, String(count));
    const earlier = (count - 4000).toLocaleString('en-US');
    await page.getByText(`Show the ${earlier} earlier lines`).waitFor();
    const rows = log.locator('.line');
    // The rows are drawn a frame's share at a time, the last ones first.
    await page.waitForFunction(() => document.querySelectorAll('.log-lines .line').length >= 4000);
    assert.equal(await rows.count(), 4000);
    assert.equal((await rows.last().textContent()).includes('\x1b'), false);
    assert.match(await log.textContent(), /line 4500/);
    assert.doesNotMatch(await log.textContent(), /\x1b|\[32m|\[\?25l/);
    // Times off: no clock column shown.
    assert.equal(await rows.last().locator('.time').isVisible(), false);
    await page.getByLabel('Times').check();
    assert.match(await rows.last().locator('.time').textContent(), /^\d\d:\d\d:\d\d$/);
    await page.getByText(`Show the ${earlier} earlier lines`).click();
    assert.equal(await rows.count(), count);
    // The markup line is text: no element came of it.
    await log.getByText('<script>window.__pwned=2</script><b>markup line</b>').waitFor();
    assert.equal(await log.locator('b, script').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // The kept file downloads under its name.
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.locator('.artifacts').getByRole('button', { name: 'report.txt' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'report.txt');
    assert.equal(readFileSync(await download.path(), 'utf8'), 'kept text\n');
    assert.deepEqual(await violations(page), []);
    await shot(page, 'run-log-1280-light');
    await page.context().close();
  });

  it('shows a finished log of many answers whole: its end first, then every line once and in order', async () => {
    const run = await app.engine.startRun({ project: 'wide' });
    const done = await app.engine.until('the wide log run to finish', async () => {
      const s = await app.engine.runState(run.id);
      return finished(s) && s;
    });
    assert.ok(done.jobs[0].log_bytes > 4 * 262_144, String(done.jobs[0].log_bytes));
    const page = await app.page();
    await page.goto(`${app.engine.url}/#/runs/${run.id}`);
    const log = page.getByLabel('Job log');
    await log.getByText(`wide ${WIDE_LINES} é€`).waitFor();
    // Reading is over when the rows above the end are drawn too.
    await page.waitForFunction(() => document.querySelectorAll('.log-lines .line').length >= 4000);
    const count = Number(/([\d,]+) lines/.exec(await page.locator('.log-bar').textContent())[1].replace(/,/g, ''));
    assert.ok(count >= WIDE_LINES && count < WIDE_LINES + 20, String(count));
    await page.getByText(`Show the ${(count - 4000).toLocaleString('en-US')} earlier lines`).click();
    const texts = await log.locator('.line .text').allTextContents();
    assert.equal(texts.length, count);
    const wide = texts.filter((t) => t.startsWith('wide '));
    assert.equal(wide.length, WIDE_LINES);
    const end = (n) => (n % 3 === 0 ? '😀ü' : n % 3 === 1 ? '€' : 'éé€');
    wide.forEach((t, i) => assert.equal(t, `wide ${i + 1} é€ ${end(i + 1)} abcdefghijklmnopqrstuvwxyzé€é€é€é€`));
    const logAsks = page.requests.filter((r) => r.url().includes(`/log?`)).map((r) => new URL(r.url()).searchParams.get('offset'));
    assert.equal(logAsks[0], '0');
    await page.context().close();
  });

  it('streams a live log, follows it, stops following when scrolled up, and sees the end', async () => {
    const page = await app.page({ height: 700 });
    const run = await app.engine.startRun({ project: 'live' });
    await page.goto(`${app.engine.url}/#/runs/${run.id}`);
    const log = page.getByLabel('Job log');
    await log.getByText('tick 200', { exact: true }).waitFor({ timeout: 120_000 });
    // Following: the end is in view.
    const atEnd = () =>
      page.waitForFunction(() => {
        const el = document.querySelector('.log-lines');
        return el.scrollHeight - el.scrollTop - el.clientHeight < 40;
      });
    await atEnd();
    assert.equal(await page.getByRole('button', { name: 'Follow ↓' }).count(), 0);
    await log.evaluate((el) => el.scrollTo(0, 0));
    await page.getByRole('button', { name: 'Follow ↓' }).waitFor();
    const top = await log.evaluate((el) => el.scrollTop);
    await log.getByText('tick 260', { exact: true }).waitFor({ timeout: 120_000 });
    assert.equal(await log.evaluate((el) => el.scrollTop), top);
    await page.getByRole('button', { name: 'Follow ↓' }).click();
    await atEnd();
    writeFileSync(stopFile, '');
    await log.getByText('finished', { exact: true }).waitFor({ timeout: 120_000 });
    await page.locator('.run-head .state-success').waitFor({ timeout: 120_000 });
    // Every tick once, none split in two rows.
    const texts = await log.locator('.line .text').allTextContents();
    const ticks = texts.filter((t) => t.startsWith('tick'));
    assert.deepEqual(ticks, ticks.map((_, i) => `tick ${i + 1}`));
    await page.context().close();
  });

  it('keeps the end of a followed log in view without moving the page, and a short log in a short box', async () => {
    if (existsSync(followStop)) rmSync(followStop);
    const run = await app.engine.startRun({ project: 'follow' });
    const short = await app.engine.startRun({});
    const page = await app.page();
    // The ticking job ends even when a check fails: the runs after it would wait for it.
    try {
      await followed(page, run, short);
    } finally {
      writeFileSync(followStop, '');
    }
    await app.engine.until('the followed run to finish', async () => finished(await app.engine.runState(run.id)));
    await page.context().close();
  });

  async function followed(page, run, short) {
    await page.goto(`${app.engine.url}/#/runs/${run.id}`);
    const log = page.getByLabel('Job log');
    // More lines than any of the windows shows.
    await log.getByText('tick 50', { exact: true }).waitFor({ timeout: 120_000 });
    // The box, the last row and the window, as drawn.
    const measure = () =>
      page.evaluate(() => {
        const box = document.querySelector('.log-lines');
        const rows = box.querySelectorAll('.line');
        const b = box.getBoundingClientRect();
        return {
          window: document.documentElement.clientHeight,
          scrolled: window.scrollY,
          boxTop: b.top,
          boxBottom: b.bottom,
          boxHeight: box.clientHeight,
          content: box.scrollHeight,
          fromEnd: box.scrollHeight - box.scrollTop - box.clientHeight,
          lastBottom: rows.length ? rows[rows.length - 1].getBoundingClientRect().bottom : 0,
        };
      });
    for (const [width, height] of [
      [1440, 900],
      [1280, 800],
      [1180, 800],
      [390, 844],
    ]) {
      const what = `${width}×${height}`;
      await page.setViewportSize({ width, height });
      const at = (await log.locator('.line').count()) + 5;
      // Lines keep coming: the check is made on a box that has followed some of them at this size.
      await page.waitForFunction((n) => document.querySelectorAll('.log-lines .line').length >= n, at);
      await page.waitForFunction(() => {
        const box = document.querySelector('.log-lines');
        return box.scrollHeight - box.scrollTop - box.clientHeight < 40;
      });
      const m = await measure();
      assert.equal(m.scrolled, 0, what);
      assert.ok(m.boxBottom <= m.window, `${what}: ${JSON.stringify(m)}`);
      assert.ok(m.lastBottom <= m.boxBottom + 1 && m.lastBottom > m.boxTop, `${what}: ${JSON.stringify(m)}`);
      await shot(page, `run-follow-${width}x${height}`);
    }
    // A job that has not started: a line of text, not a screen of nothing.
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByRole('button', { name: /Later/ }).click();
    await log.getByText('This job has not started yet.').waitFor();
    const waiting = await measure();
    assert.ok(waiting.boxHeight < 100, JSON.stringify(waiting));
    // A finished log of a few lines: a box of their height. (The short run may wait for the ticking job.)
    writeFileSync(followStop, '');
    await app.engine.until('the short run to finish', async () => finished(await app.engine.runState(short.id)));
    await page.goto(`${app.engine.url}/#/runs/${short.id}`);
    await page.locator('.run-head .state-success').waitFor();
    await log.locator('.line').first().waitFor();
    const few = await measure();
    assert.ok(few.content <= few.boxHeight && few.boxHeight < 0.3 * few.window, JSON.stringify(few));
  }

  it('is never wider than the window, on any page, at 390, 520 and 1280 px', async () => {
    const run = await app.engine.startRun({});
    await app.engine.until('the run to finish', async () => finished(await app.engine.runState(run.id)));
    const widths = [390, 520, 1280];
    const page = await app.open({ width: widths[0], height: 844 });
    const fits = async (name) => {
      for (const width of widths) {
        await page.setViewportSize({ width, height: 844 });
        await assertFitsWidth(page, `${name} at ${width} px`);
        if (width < 1280) await shot(page, `${name}-${width}-light`);
      }
    };
    await page.goto(`${app.engine.url}/`);
    await page.getByRole('button', { name: 'Connect' }).waitFor();
    await fits('connect');
    await pair(page, app.engine);
    await page.getByRole('heading', { name: 'Demo' }).waitFor();
    await fits('overview');
    const views = [
      { hash: '#/p/demo/ci', ready: () => page.locator('.run-row').first().waitFor(), name: 'pipeline' },
      // Three columns of jobs, wider than a phone: they scroll sideways inside the graph.
      { hash: `#/runs/${run.id}`, ready: () => page.locator('.graph .column').nth(2).waitFor(), name: 'run' },
      { hash: '#/settings', ready: () => page.getByRole('button', { name: 'Read again' }).waitFor(), name: 'settings' },
    ];
    for (const v of views) {
      await page.evaluate((h) => void (location.hash = h), v.hash);
      await v.ready();
      await fits(v.name);
    }
    await page.context().close();
  });

  it('asks before each action, and Run again opens the new run', async () => {
    const run = await app.engine.startRun({ project: 'fails' });
    await app.engine.until('the failing run to finish', async () => finished(await app.engine.runState(run.id)));
    const page = await app.page();
    await page.goto(`${app.engine.url}/#/runs/${run.id}`);
    await page.locator('.run-head .state-failed').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Stop' }).count(), 0);
    page.dialogs = [];
    page.answerDialogs = false;
    await page.getByRole('button', { name: 'Retry failed jobs' }).click();
    assert.deepEqual(page.dialogs, [
      'Run the jobs that did not pass again, on the same commit? Jobs that passed keep their results.',
    ]);
    page.answerDialogs = true;
    await page.getByRole('button', { name: 'Run again' }).click();
    assert.equal(page.dialogs[1], 'Start a new run of this commit with the same jobs?');
    await page.waitForURL((u) => /#\/runs\/(\d+)$/.test(u.hash) && u.hash !== `#/runs/${run.id}`);
    const next = Number(/#\/runs\/(\d+)$/.exec(page.url())[1]);
    assert.notEqual(next, run.id);
    // Nothing came of the dismissed retry: the first run was not sent back.
    assert.equal((await app.engine.runState(run.id)).run.state, 'failed');
    await page.context().close();
  });

  it('shows a run started and stopped from outside without a reload, and Stop asks first', async () => {
    if (existsSync(stopFile)) rmSync(stopFile);
    const page = await app.page();
    const run = await app.engine.startRun({ project: 'live' });
    const card = page.locator(`a.active-run[href="#/runs/${run.id}"]`);
    await card.waitFor({ timeout: 120_000 });
    await card.click();
    await page.getByLabel('Job log').getByText('tick 3', { exact: true }).waitFor({ timeout: 120_000 });
    page.dialogs = [];
    page.answerDialogs = false;
    await page.getByRole('button', { name: 'Stop' }).click();
    assert.deepEqual(page.dialogs, [
      'Stop this run? The job that is running is stopped; a deploy already under way is not undone.',
    ]);
    const cancelled = await app.engine.call('POST', `/api/runs/${run.id}/cancel`, {});
    assert.equal(cancelled.status, 200, cancelled.text);
    await page.locator('.run-head .state-cancelled').waitFor({ timeout: 120_000 });
    await page.getByRole('link', { name: 'Overview' }).click();
    await page.getByText('Nothing is building.').waitFor({ timeout: 120_000 });
    await page.context().close();
  });

  it('keeps a commit subject and a branch of markup as text', async () => {
    const run = await app.engine.startRun({ ref: MARKUP_BRANCH });
    await app.engine.until('the run to finish', async () => finished(await app.engine.runState(run.id)));
    const page = await app.page();
    await page.goto(`${app.engine.url}/#/runs/${run.id}`);
    await page.getByText(MARKUP_SUBJECT).first().waitFor();
    await page.locator('.run-head').getByText(MARKUP_BRANCH).waitFor();
    assert.equal(await page.locator('.run-head img, .run-head b, .run-head i').count(), 0);
    await page.getByRole('link', { name: 'Overview' }).click();
    await page.locator('.pipeline-row').getByText(MARKUP_BRANCH).first().waitFor();
    assert.equal(await page.locator('main img, main b, main i').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.context().close();
  });
});
