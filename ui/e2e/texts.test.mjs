// What the pages say against a real engine: a job waiting for an agent, a repository that cannot be fetched,
// a pipeline address that names nothing, a pipeline only started by hand, names in the run's crumbs, and the
// start dialog's note under its jobs.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { useEngine } from './harness.mjs';

// A job that only an agent labelled "linux" and "arm" can take.
const FAR = `    - id: remote
      name: Remote
      runs_on: [linux, arm]
      steps: ["true"]
`;
const JOBS = `    - id: build
      name: Build
      steps: ["true"]
    - id: publish
      name: Publish
      needs: [build]
      steps: ["true"]
`;

const app = useEngine({ jobs: JOBS, extraProjects: { far: FAR } });

const reload = async () => assert.equal((await app.engine.call('POST', '/api/reload')).status, 200);

describe('texts', () => {
  it('names the labels a waiting job asks for, and where to give an agent access only to an admin', async () => {
    const run = await app.engine.startRun({ project: 'far' });
    try {
      await app.engine.until('the job to wait', async () => (await app.engine.runState(run.id)).jobs[0].state === 'queued');
      const view = await app.engine.token('view', 'phone');
      const cases = [
        {
          token: app.engine.adminToken,
          text: 'Waiting for an agent labelled “linux” + “arm”: none is connected. Give one access in Settings → Devices, agents and hooks.',
        },
        { token: view.token, text: 'Waiting for an agent labelled “linux” + “arm”: none is connected.' },
      ];
      for (const c of cases) {
        const page = await app.page({ token: c.token });
        const warning = page.locator('.callout', { hasText: 'Waiting for an agent' });
        await warning.waitFor();
        assert.equal((await warning.textContent()).trim(), c.text);
        await page.context().close();
      }
      // The section the warning names is there under that title.
      const page = await app.page();
      await page.goto(`${app.engine.url}/#/settings`);
      await page.getByRole('heading', { name: 'Devices, agents and hooks' }).waitFor();
      await page.context().close();
    } finally {
      await app.engine.call('POST', `/api/runs/${run.id}/cancel`, {});
    }
  });

  it('says why a repository could not be fetched, on its card and in the notices', async () => {
    const nowhere = path.join(app.engine.root, 'nowhere');
    const file = path.join(app.engine.data, 'projects', 'gone.yml');
    writeFileSync(
      file,
      `name: Gone\nrepo: ${nowhere}\npipelines:\n  - id: ci\n    jobs:\n      - id: build\n        steps: ["true"]\n`,
    );
    try {
      await reload();
      const started = await app.engine.call('POST', '/api/runs', { project: 'gone', pipeline: 'ci' });
      const cause = `git fetch: fatal: '${nowhere}' does not appear to be a git repository`;
      assert.equal(started.json.error, cause);
      const page = await app.page();
      const card = page.locator('.card.project', { hasText: 'Gone' });
      await card.getByText(`Could not fetch the repository: ${cause}`, { exact: true }).waitFor();
      await page.locator('.notices li', { hasText: `gone: could not fetch the repository: ${cause}` }).waitFor();
      await page.context().close();
    } finally {
      rmSync(file);
      await reload();
    }
  });

  it('says so for a pipeline address that names no pipeline, as for a run', async () => {
    const page = await app.page();
    for (const [hash, what] of [
      ['#/p/demo/nope', 'no such pipeline'],
      ['#/p/nope/ci', 'no such pipeline'],
      ['#/runs/987654', 'no such run'],
    ]) {
      await page.goto(`${app.engine.url}/${hash}`);
      await page.getByText(what, { exact: true }).waitFor();
      assert.equal(await page.getByText('No runs yet.').count(), 0, hash);
      assert.equal(await page.getByRole('heading', { name: 'nope' }).count(), 0, hash);
    }
    await page.context().close();
  });

  it('says when each pipeline runs', async () => {
    app.engine.writeProject('hand', JOBS, 1, { branch: null });
    try {
      await reload();
      const page = await app.page();
      for (const [project, text] of [
        ['demo', 'Runs on pushes to main once it is live; until then only when started by hand.'],
        ['hand', 'Runs only when started by hand.'],
      ]) {
        await page.goto(`${app.engine.url}/#/p/${project}/ci`);
        await page.locator('.pipeline-page p.muted', { hasText: text }).waitFor();
      }
      await page.context().close();
    } finally {
      rmSync(path.join(app.engine.data, 'projects', 'hand.yml'));
      await reload();
    }
  });

  it('shows the run’s project and pipeline by name in its crumbs', async () => {
    const run = await app.engine.startRun({});
    const page = await app.page();
    await page.goto(`${app.engine.url}/#/runs/${run.id}`);
    const crumb = page.locator('.crumbs a', { hasText: '·' });
    await crumb.getByText('Demo · CI', { exact: true }).waitFor();
    assert.equal(await crumb.getAttribute('href'), '#/p/demo/ci');
    await page.context().close();
  });

  it('puts the note on the jobs below the last of them in the start dialog', async () => {
    for (const width of [1280, 600]) {
      const page = await app.page({ width });
      await page.locator('.card.project', { hasText: 'Demo' }).getByRole('button', { name: 'Run' }).click();
      const dialog = page.getByRole('dialog');
      const last = await dialog.locator('label.check').last().boundingBox();
      const note = await dialog.getByText('A job that is left out', { exact: false }).boundingBox();
      assert.ok(note.y >= last.y + last.height, `${width}: the note starts below the last job`);
      assert.ok(note.x <= last.x, `${width}: the note starts its own line`);
      await page.context().close();
    }
  });
});
