// The settings page against a real engine: sharing over the tailnet (its stand-in), giving access and
// revoking it, the secrets jobs ask for, the engine's settings and reading the project files again; and
// switching a pipeline live from the overview.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import jsQR from 'jsqr';
import { PNG } from 'pngjs';
import { assertFitsWidth, MACHINE, shot, useEngine, violations } from './harness.mjs';

// Two pipelines ("ci" and "ci1") whose job asks for two secrets.
const SECRET_JOBS = `    - id: deploy
      name: Deploy
      secrets: [DEPLOY_KEY, API_TOKEN]
      steps: ["true"]
`;
// A pipeline that watches its branch, so an admin may switch it live.
const WATCHED = `    - id: build
      name: Build
      steps: ["true"]
`;

const app = useEngine({ jobs: SECRET_JOBS, pipelines: 2, extraProjects: { watched: WATCHED } });

async function settingsPage(opts) {
  const page = await app.page(opts);
  await page.getByRole('link', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Devices, agents and hooks' }).waitFor();
  return page;
}

const pageOf = (scope) => (typeof scope.page === 'function' ? scope.page() : scope);
const row = (scope, name) => scope.locator('tr', { has: pageOf(scope).locator('td', { hasText: name }) });
const card = (page, heading) => page.locator('section.card', { has: page.getByRole('heading', { name: heading }) });

// The QR code as the browser drew it, read back from a screenshot of the image.
async function readQr(locator) {
  const png = PNG.sync.read(await locator.screenshot());
  return jsQR(new Uint8ClampedArray(png.data), png.width, png.height)?.data;
}

describe('sharing', () => {
  it('states what stops sharing: no tailnet, not signed in, a port that is never served', async () => {
    const cases = [
      { name: 'no tailnet program answering', state: {}, warning: 'tailscale status failed: no status', canShare: false },
      {
        name: 'signed out',
        state: { 'status.json': { BackendState: 'NeedsLogin' } },
        warning: "Tailscale isn't signed in",
        canShare: false,
      },
      {
        name: 'serving never starts',
        state: { 'status.json': { BackendState: 'Running', Self: { DNSName: 'mac.tail1a2b.ts.net.' } } },
        canShare: true,
        refusal:
          'the port is not being served; if HTTPS certificates are off, enable them at https://login.tailscale.com/admin/dns',
      },
    ];
    for (const c of cases) {
      for (const f of ['status.json', 'serve.json', 'after-serve.json']) app.engine.tailnet(f, c.state[f]);
      const page = await settingsPage();
      const sharing = card(page, 'Sharing over Tailscale');
      await sharing.getByText('Not shared').waitFor();
      const button = sharing.getByRole('button', { name: 'Share with my tailnet' });
      assert.equal(await button.isDisabled(), !c.canShare, c.name);
      if (c.warning) assert.equal((await sharing.locator('.callout').textContent()).trim(), c.warning, c.name);
      if (c.refusal) {
        await button.click();
        await sharing.getByText(c.refusal).waitFor();
        await sharing.getByText('Not shared').waitFor();
      }
      await page.context().close();
    }
  });

  it('shares with the tailnet, pairs a phone by its code and a browser by its link, and stops sharing', async () => {
    const url = app.engine.tailnetReady();
    const page = await settingsPage();
    const sharing = card(page, 'Sharing over Tailscale');
    await sharing.getByText('Not shared').waitFor();
    await sharing.getByRole('button', { name: 'Share with my tailnet' }).click();
    await sharing.getByText('Shared with your tailnet').waitFor();
    assert.equal(await sharing.locator('code').textContent(), url);
    await sharing.getByRole('button', { name: 'Copy' }).waitFor();
    // The share's address becomes the engine's public address.
    assert.equal((await app.engine.call('GET', '/api/settings')).json.settings.public_url, url);

    await page.getByRole('button', { name: 'Give access' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('For').selectOption({ label: 'Phone or browser: watch, start and stop builds' });
    await dialog.getByLabel('Name').fill('Ada’s phone');
    await dialog.getByRole('button', { name: 'Create' }).click();
    await dialog.getByRole('heading', { name: 'Ada’s phone can connect' }).waitFor();
    const token = (await dialog.locator('pre.select-all').textContent()).trim();
    assert.equal(await dialog.getByText('The engine is not shared with your tailnet yet', { exact: false }).count(), 0);
    assert.equal(
      await readQr(dialog.getByRole('img', { name: 'Pairing code' })),
      `tarnwell://pair?url=${encodeURIComponent(url)}&token=${token}`,
    );
    assert.equal(await dialog.locator('.pair-blocks pre.code').textContent(), `${url}/#/pair?token=${token}`);
    const me = await app.engine.call('GET', '/api/me', undefined, token);
    assert.deepEqual([me.status, me.json.scope], [200, 'operate']);
    assert.deepEqual(await violations(page), []);
    await shot(page, 'give-access-phone-1280-light');
    await dialog.getByRole('button', { name: 'Done' }).click();

    await sharing.getByRole('button', { name: 'Stop sharing' }).click();
    await sharing.getByText('Not shared').waitFor();
    const calls = readFileSync(path.join(app.engine.tailnetDir, 'state', 'calls'), 'utf8');
    assert.match(calls, new RegExp(`^serve --bg --https=${app.engine.port} http://127.0.0.1:${app.engine.port}$`, 'm'));
    assert.match(calls, new RegExp(`^serve --https=${app.engine.port} off$`, 'm'));
    // Stopping keeps the address, for when sharing starts again.
    assert.equal((await app.engine.call('GET', '/api/settings')).json.settings.public_url, url);
    await page.context().close();
  });
});

describe('access', () => {
  it('lists this machine without a Revoke button', async () => {
    const page = await settingsPage();
    const mac = page.locator('tbody tr').filter({ hasText: MACHINE.This });
    await mac.waitFor();
    assert.equal(await mac.getByRole('button', { name: 'Revoke' }).count(), 0);
    assert.deepEqual(await violations(page), []);
    await page.context().close();
  });

  it('gives a phone access while sharing is off: the token and a warning, no code or link', async () => {
    app.engine.tailnet('status.json', undefined);
    const page = await settingsPage();
    await card(page, 'Sharing over Tailscale').getByText('Not shared').waitFor();
    await page.getByRole('button', { name: 'Give access' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('For').selectOption({ label: 'Phone or browser: watch builds' });
    await dialog.getByLabel('Name').fill('My phone');
    await dialog.getByRole('button', { name: 'Create' }).click();
    await dialog.getByRole('heading', { name: 'My phone can connect' }).waitFor();
    await dialog.getByText('This is shown once. Close it when the device is connected.').waitFor();
    await dialog.getByText('The engine is not shared with your tailnet yet', { exact: false }).waitFor();
    assert.equal(await dialog.getByRole('img', { name: 'Pairing code' }).count(), 0);
    assert.equal(await dialog.getByText('/#/pair?token=').count(), 0);
    const token = (await dialog.locator('pre.select-all').textContent()).trim();
    const me = await app.engine.call('GET', '/api/me', undefined, token);
    assert.deepEqual([me.status, me.json.scope, me.json.name], [200, 'view', 'My phone']);
    await dialog.getByRole('button', { name: 'Done' }).click();
    await row(page, 'My phone').waitFor();
    assert.equal(await row(page, 'My phone').locator('td').nth(1).textContent(), 'Watch');
    await page.context().close();
  });

  it('gives an agent access with its labels split, and a start command that writes the token file privately', async () => {
    const page = await settingsPage();
    await page.getByRole('button', { name: 'Give access' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('For').selectOption({ label: 'Build agent' });
    assert.equal(await dialog.getByLabel('Labels').inputValue(), 'preview');
    await dialog.getByLabel('Name').fill('ci-agent');
    await dialog.getByLabel('Labels').fill('linux, preview  mac');
    await dialog.getByRole('button', { name: 'Create' }).click();
    await dialog.getByRole('heading', { name: 'ci-agent can connect' }).waitFor();
    const token = (await dialog.locator('pre.select-all').textContent()).trim();
    const command = await dialog.locator('pre.code').first().textContent();
    assert.equal(
      command,
      `(umask 077; printf %s '${token}' > ~/.tarnwell-agent-token) && chmod 600 ~/.tarnwell-agent-token\n` +
        `tarnwell agent --url ${app.engine.url} --token-file ~/.tarnwell-agent-token`,
    );
    await shot(page, 'give-access-agent-1280-light');
    // Its Copy button copies it as shown, and it wraps only at its spaces.
    await page.evaluate(() => {
      window.__copied = [];
      Object.defineProperty(navigator, 'clipboard', {
        value: { writeText: async (text) => void window.__copied.push(text) },
      });
    });
    await dialog.getByRole('button', { name: 'Copy command' }).click();
    await dialog.getByRole('button', { name: 'Copied' }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__copied), [command]);
    for (const width of [1280, 700]) {
      await page.setViewportSize({ width, height: 900 });
      const { lines, split } = await dialog.locator('pre.command').evaluate((pre) => {
        // The text as shown, whatever elements hold it, and a range over any stretch of it.
        const nodes = [];
        let all = '';
        const walker = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          nodes.push([n, all.length]);
          all += n.data;
        }
        const at = (i) => {
          const [node, start] = nodes.findLast(([, s]) => s <= i);
          return [node, i - start];
        };
        const tops = (from, to) => {
          const r = document.createRange();
          r.setStart(...at(from));
          r.setEnd(...at(to));
          return new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
        };
        const split = [];
        for (const m of all.matchAll(/\S+/g)) if (tops(m.index, m.index + m[0].length).size > 1) split.push(m[0]);
        return { lines: tops(0, all.length).size, split };
      });
      assert.ok(lines > 2, `${width}: the command's two lines are wrapped (${lines} lines shown)`);
      assert.deepEqual(split, [], `${width}: no word is broken`);
    }
    await dialog.getByRole('button', { name: 'Done' }).click();
    const listed = (await app.engine.call('GET', '/api/tokens')).json.tokens.find((t) => t.name === 'ci-agent');
    assert.equal(listed.scope, 'agent');
    assert.equal(listed.labels, 'linux,preview,mac');
    await row(page, 'ci-agent').getByText('linux,preview,mac').waitFor();
    await page.context().close();
  });

  it('asks before revoking, and the token stops working', async () => {
    const t = await app.engine.token('operate', 'old laptop');
    const page = await settingsPage();
    await row(page, 'old laptop').waitFor();
    page.dialogs = [];
    page.answerDialogs = false;
    await row(page, 'old laptop').getByRole('button', { name: 'Revoke' }).click();
    assert.deepEqual(page.dialogs, ["Take away old laptop's access? It stops working at once."]);
    assert.equal((await app.engine.call('GET', '/api/me', undefined, t.token)).status, 200);
    page.answerDialogs = true;
    await row(page, 'old laptop').getByRole('button', { name: 'Revoke' }).click();
    await row(page, 'old laptop').waitFor({ state: 'detached' });
    assert.equal((await app.engine.call('GET', '/api/me', undefined, t.token)).status, 401);
    await page.context().close();
  });

  it('refuses a name the engine refuses, in the dialog', async () => {
    const page = await settingsPage();
    await page.getByRole('button', { name: 'Give access' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('For').selectOption({ label: 'Build agent' });
    await dialog.getByLabel('Name').fill('bad labels');
    await dialog.getByLabel('Labels').fill(',');
    await dialog.getByRole('button', { name: 'Create' }).click();
    const err = dialog.getByRole('alert');
    await err.waitFor();
    assert.notEqual((await err.textContent()).trim(), '');
    assert.equal(await dialog.getByRole('heading', { name: 'Give access' }).count(), 1);
    await page.context().close();
  });
});

describe('secrets', () => {
  const secrets = () => {
    try {
      return JSON.parse(readFileSync(app.engine.secretsFile, 'utf8'));
    } catch {
      return {};
    }
  };
  const found = async (page, name) => (await row(card(page, 'Secrets'), name).locator('td').nth(1).textContent()).trim();

  async function setValue(page, name, scopeLabel, value) {
    const secretsCard = card(page, 'Secrets');
    await row(secretsCard, name).getByRole('button', { name: 'Set value' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', { name }).waitFor();
    await dialog.getByLabel('Value').fill(value);
    await dialog.getByLabel('Used by').selectOption({ label: scopeLabel });
    await dialog.getByRole('button', { name: 'Save' }).click();
    return dialog;
  }

  it('lists the keys the jobs ask for, sets them for a project or one pipeline, and removes one', async () => {
    const page = await settingsPage();
    const secretsCard = card(page, 'Secrets');
    await secretsCard.getByText('2 of 2 have no value yet.', { exact: false }).waitFor();
    assert.deepEqual(await secretsCard.locator('tbody td code').allTextContents(), ['API_TOKEN', 'DEPLOY_KEY']);
    assert.equal(await found(page, 'DEPLOY_KEY'), 'No value');

    let dialog = await setValue(page, 'DEPLOY_KEY', 'Every pipeline of this project', 'deploy-secret');
    await dialog.waitFor({ state: 'detached' });
    dialog = await setValue(page, 'API_TOKEN', 'Only ci', 'api-secret');
    await dialog.waitFor({ state: 'detached' });
    // A value for one pipeline leaves the other without.
    await secretsCard.getByText('1 of 2 have no value yet.', { exact: false }).waitFor();
    assert.equal(await found(page, 'DEPLOY_KEY'), 'Keychain, demo');
    assert.equal(await found(page, 'API_TOKEN'), 'Keychain, demo/ci · none for ci1');
    assert.deepEqual(secrets(), { 'demo/DEPLOY_KEY': 'deploy-secret', 'demo/ci/API_TOKEN': 'api-secret' });
    // A value is never shown again.
    assert.doesNotMatch(await page.locator('main').textContent(), /deploy-secret|api-secret/);

    // Saving an empty value removes it.
    dialog = await setValue(page, 'DEPLOY_KEY', 'Every pipeline of this project', '');
    await dialog.waitFor({ state: 'detached' });
    await secretsCard.getByText('2 of 2 have no value yet.', { exact: false }).waitFor();
    assert.equal(await found(page, 'DEPLOY_KEY'), 'No value');
    assert.deepEqual(secrets(), { 'demo/ci/API_TOKEN': 'api-secret' });
    await page.context().close();
  });

  it('opens on the first project whose jobs lack a secret', async () => {
    // "Aardvark" comes first by name, and its one secret has a value in its own file.
    const file = path.join(app.engine.data, 'projects', 'aardvark.yml');
    writeFileSync(
      file,
      `name: Aardvark\nrepo: file://${app.engine.origin}\nvalues:\n  TOKEN: x\npipelines:\n  - id: ci\n    jobs:\n` +
        `      - id: a\n        secrets: [TOKEN]\n        steps: ["true"]\n`,
    );
    try {
      assert.equal((await app.engine.call('POST', '/api/reload')).status, 200);
      const page = await settingsPage();
      const secretsCard = card(page, 'Secrets');
      await secretsCard.locator('tbody tr').first().waitFor();
      assert.equal(await secretsCard.getByLabel('Project').inputValue(), 'demo');
      assert.deepEqual(
        await secretsCard.getByLabel('Project').locator('option').allTextContents(),
        ['Aardvark', 'Demo', 'watched'],
      );
      await secretsCard.getByText('have no value yet', { exact: false }).waitFor();
      await page.context().close();
    } finally {
      rmSync(file);
      assert.equal((await app.engine.call('POST', '/api/reload')).status, 200);
    }
  });

  it('shows a refused value in the dialog and keeps it open', async () => {
    const page = await settingsPage();
    await card(page, 'Secrets').locator('tbody tr').first().waitFor();
    const before = JSON.stringify(secrets());
    // A secrets file that cannot be read is left alone, so every write to it is refused.
    writeFileSync(app.engine.secretsFile, 'not json');
    try {
      const want = await app.engine.call('PUT', '/api/secrets', { scope: 'demo', name: 'DEPLOY_KEY', value: 'x' });
      assert.equal(want.status, 400);
      const dialog = await setValue(page, 'DEPLOY_KEY', 'Every project', 'refused');
      await dialog.getByRole('alert').getByText(want.json.error).waitFor();
      assert.equal(await dialog.getByRole('heading', { name: 'DEPLOY_KEY' }).count(), 1);
      assert.equal(readFileSync(app.engine.secretsFile, 'utf8'), 'not json');
    } finally {
      writeFileSync(app.engine.secretsFile, before);
    }
    await page.context().close();
  });
});

describe('engine settings', () => {
  const engineCard = (page) => card(page, 'Engine');
  const fields = (page) =>
    Promise.all(['poll_seconds', 'keep_runs', 'min_free_gb'].map((n) => engineCard(page).locator(`input[name=${n}]`).inputValue()));

  it('saves the numbers, starts the fields from them again, and shows a refused save', async () => {
    const page = await settingsPage();
    const form = engineCard(page);
    await form.getByRole('button', { name: 'Save' }).waitFor();
    const first = (await app.engine.call('GET', '/api/settings')).json.settings;
    assert.deepEqual(await fields(page), [first.poll_seconds, first.keep_runs, first.min_free_gb].map(String));
    assert.deepEqual([first.poll_seconds, first.min_free_gb], [3600, 0]);
    await form.locator('input[name=poll_seconds]').fill('120');
    await form.locator('input[name=keep_runs]').fill('25');
    await form.locator('input[name=min_free_gb]').fill('3');
    await form.getByRole('button', { name: 'Save' }).click();
    await form.getByText('Saved.').waitFor();
    const saved = (await app.engine.call('GET', '/api/settings')).json.settings;
    assert.deepEqual([saved.poll_seconds, saved.keep_runs, saved.min_free_gb], [120, 25, 3]);
    assert.match(readFileSync(path.join(app.engine.data, 'config.yml'), 'utf8'), /poll_seconds: 120/);

    // A settings file that cannot be replaced: the engine's own message, and no "Saved.".
    const config = path.join(app.engine.data, 'config.yml');
    const kept = readFileSync(config, 'utf8');
    rmSync(config);
    mkdirSync(path.join(config, 'in the way'), { recursive: true });
    try {
      const want = await app.engine.call('PUT', '/api/settings', { poll_seconds: 120, keep_runs: 25, min_free_gb: 3 });
      assert.equal(want.status, 400);
      await form.locator('input[name=poll_seconds]').fill('240');
      await form.getByRole('button', { name: 'Save' }).click();
      await form.getByRole('alert').getByText(want.json.error).waitFor();
      assert.equal(await form.getByText('Saved.').count(), 0);
    } finally {
      rmSync(config, { recursive: true, force: true });
      writeFileSync(config, kept);
    }
    await page.context().close();

    // A fresh page starts from what the engine holds.
    const again = await settingsPage();
    await engineCard(again).getByRole('button', { name: 'Save' }).waitFor();
    const held = (await app.engine.call('GET', '/api/settings')).json.settings;
    assert.deepEqual(await fields(again), [held.poll_seconds, held.keep_runs, held.min_free_gb].map(String));
    await again.context().close();
  });

  it('refuses a blank or unreadable number beside its field and sends nothing; the page fits a phone', async () => {
    const page = await settingsPage();
    const form = engineCard(page);
    await form.getByRole('button', { name: 'Save' }).waitFor();
    const held = (await app.engine.call('GET', '/api/settings')).json.settings;
    await page.waitForFunction(() => [...document.querySelectorAll('.engine-form input')].every((i) => i.value !== ''));
    const puts = () => page.requests.filter((r) => r.method() === 'PUT' && r.url().endsWith('/api/settings'));
    const sent = puts().length;
    // `typed`: keys pressed into the emptied field; a number field takes "e" or "-" but cannot read them.
    const cases = [
      { field: 'keep_runs', typed: '' },
      { field: 'poll_seconds', typed: '' },
      { field: 'keep_runs', typed: 'e' },
      { field: 'poll_seconds', typed: '-' },
    ];
    for (const c of cases) {
      const what = `${c.field} ${JSON.stringify(c.typed)}`;
      const input = form.locator(`input[name=${c.field}]`);
      await input.fill('');
      if (c.typed) await input.pressSequentially(c.typed);
      await form.getByRole('button', { name: 'Save' }).click();
      const problem = form.locator(`#${c.field}-problem`);
      await problem.getByText('Enter a whole number.').waitFor();
      assert.equal(await input.getAttribute('aria-invalid'), 'true', what);
      assert.equal(await form.getByText('Saved.').count(), 0, what);
      // Every other field says nothing.
      assert.equal(await form.locator('.field-problem').count(), 1, what);
      await input.fill(String(held[c.field]));
      await problem.waitFor({ state: 'detached' });
    }
    // The whole page, its rows filled in by now and a problem shown, fits a phone.
    await form.locator('input[name=keep_runs]').fill('');
    await form.getByRole('button', { name: 'Save' }).click();
    await form.locator('#keep_runs-problem').waitFor();
    for (const width of [390, 520]) {
      await page.setViewportSize({ width, height: 844 });
      await assertFitsWidth(page, `settings at ${width} px`);
      await shot(page, `settings-filled-${width}-light`);
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    assert.equal(puts().length, sent);
    const now = (await app.engine.call('GET', '/api/settings')).json.settings;
    assert.deepEqual([now.poll_seconds, now.keep_runs, now.min_free_gb], [held.poll_seconds, held.keep_runs, held.min_free_gb]);

    // Filled in again, the form sends the numbers as typed.
    await form.locator('input[name=keep_runs]').fill('40');
    await form.getByRole('button', { name: 'Save' }).click();
    await form.getByText('Saved.').waitFor();
    assert.equal(puts().length, sent + 1);
    assert.deepEqual(puts().at(-1).postDataJSON(), {
      poll_seconds: held.poll_seconds,
      keep_runs: 40,
      min_free_gb: held.min_free_gb,
    });
    await page.context().close();
  });

  it('reads the project files again and names a broken one', async () => {
    const page = await settingsPage();
    const form = engineCard(page);
    const broken = path.join(app.engine.data, 'projects', 'broken.yml');
    writeFileSync(broken, 'id: broken\npipelines: [\n');
    try {
      await form.getByRole('button', { name: 'Read again' }).click();
      const note = form.locator('.callout');
      await note.waitFor();
      const { errors } = (await app.engine.call('POST', '/api/reload')).json;
      assert.equal(errors.length, 1);
      assert.equal((await note.textContent()).trim(), `${errors[0].file}: ${errors[0].error}`);
      assert.match(errors[0].file, /broken\.yml/);
    } finally {
      rmSync(broken);
    }
    await form.getByRole('button', { name: 'Read again' }).click();
    await form.getByText('Project files read again.').waitFor();
    await page.context().close();
  });
});

describe('going live', () => {
  it('asks before going live, stops without asking, and shows a refusal under the row', async () => {
    const page = await app.open();
    // The change feed's polls are held until released, so the page keeps what it showed while the engine
    // changes under it (as between two polls).
    const held = [];
    const release = async () => {
      // A poll the page gave up on meanwhile (a change of view aborts it) has nothing left to release.
      for (const r of held.splice(0)) await r.continue().catch(() => undefined);
    };
    await page.route('**/api/changes?**', (route) => held.push(route));
    await page.goto(`${app.engine.url}/#/pair?token=${app.engine.adminToken}`);
    const watchedRow = page.locator('.card.project', { hasText: 'watched' }).locator('.pipeline-row').first();
    await watchedRow.getByRole('button', { name: 'Go live' }).waitFor();

    page.dialogs = [];
    await watchedRow.getByRole('button', { name: 'Go live' }).click();
    assert.deepEqual(page.dialogs, [
      'Make CI live?\n\nIt will build pushes to main from now on and report to GitHub. Pause the same build in TeamCity first, or both will deploy.',
    ]);
    await app.engine.until('the switch', async () => (await app.engine.call('GET', '/api/overview')).text.includes('"live":true'));
    await release();
    await watchedRow.getByRole('button', { name: 'Stop watching' }).waitFor();
    await watchedRow.getByText('Live', { exact: true }).waitFor();
    await watchedRow.getByRole('button', { name: 'Stop watching' }).click();
    await app.engine.until('the switch back', async () => !(await app.engine.call('GET', '/api/overview')).text.includes('"live":true'));
    await release();
    await watchedRow.getByRole('button', { name: 'Go live' }).waitFor();
    assert.equal(page.dialogs.length, 1);

    // The pipeline stops watching its branch while the page still offers to go live.
    app.engine.writeProject('watched', WATCHED, 1, { branch: null });
    assert.equal((await app.engine.call('POST', '/api/reload')).status, 200);
    await watchedRow.getByRole('button', { name: 'Go live' }).click();
    await watchedRow.getByText('CI watches nothing: it only runs when started').waitFor();
    assert.equal(page.dialogs.length, 2);
    // Once the feed moves, the page catches up: no switch for a pipeline that watches nothing.
    await page.unroute('**/api/changes?**');
    await release();
    await watchedRow.getByRole('button', { name: 'Go live' }).waitFor({ state: 'detached' });
    await watchedRow.getByText('By hand', { exact: true }).waitFor();
    await page.context().close();
  });
});
