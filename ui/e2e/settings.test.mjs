// The settings page's access card against a real engine: giving access (a phone while sharing is off, an
// agent with its labels and start command), the admin token that cannot be revoked, and revoking.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { browser, Engine, openPage, pair, shot, violations } from './harness.mjs';

let engine;
let b;

before(async () => {
  engine = await Engine.start();
  b = await browser();
});
after(async () => {
  await b?.close();
  await engine?.stop();
});

async function settingsPage() {
  const page = await openPage(b);
  await pair(page, engine);
  await page.getByRole('heading', { name: 'Running now' }).waitFor();
  await page.getByRole('link', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Devices, agents and hooks' }).waitFor();
  return page;
}

const row = (page, name) => page.locator('tr', { has: page.locator('td', { hasText: name }) });

describe('access', () => {
  it('lists this Mac without a Revoke button', async () => {
    const page = await settingsPage();
    const mac = page.locator('tbody tr').filter({ hasText: 'This Mac' });
    await mac.waitFor();
    assert.equal(await mac.getByRole('button', { name: 'Revoke' }).count(), 0);
    assert.deepEqual(await violations(page), []);
    await page.context().close();
  });

  it('gives a phone access while sharing is off: the token and a warning, no code or link', async () => {
    const page = await settingsPage();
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
    const me = await engine.call('GET', '/api/me', undefined, token);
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
        `tarnwell agent --url ${engine.url} --token-file ~/.tarnwell-agent-token`,
    );
    await shot(page, 'give-access-agent-1280-light');
    await dialog.getByRole('button', { name: 'Done' }).click();
    const listed = (await engine.call('GET', '/api/tokens')).json.tokens.find((t) => t.name === 'ci-agent');
    assert.equal(listed.scope, 'agent');
    assert.equal(listed.labels, 'linux,preview,mac');
    await row(page, 'ci-agent').getByText('linux,preview,mac').waitFor();
    await page.context().close();
  });

  it('asks before revoking, and the token stops working', async () => {
    const t = await engine.token('operate', 'old laptop');
    const page = await settingsPage();
    await row(page, 'old laptop').waitFor();
    page.dialogs = [];
    page.answerDialogs = false;
    await row(page, 'old laptop').getByRole('button', { name: 'Revoke' }).click();
    assert.deepEqual(page.dialogs, ["Take away old laptop's access? It stops working at once."]);
    assert.equal((await engine.call('GET', '/api/me', undefined, t.token)).status, 200);
    page.answerDialogs = true;
    await row(page, 'old laptop').getByRole('button', { name: 'Revoke' }).click();
    await row(page, 'old laptop').waitFor({ state: 'detached' });
    assert.equal((await engine.call('GET', '/api/me', undefined, t.token)).status, 401);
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
