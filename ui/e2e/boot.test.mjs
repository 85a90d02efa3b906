import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { MACHINE, pair, shot, useEngine, violations } from './harness.mjs';

const app = useEngine();

describe('boot and pairing', () => {
  it('boots under the served policy and makes no request without a token', async () => {
    const page = await app.open();
    const res = await page.goto(app.engine.url + '/');
    assert.match(res.headers()['content-security-policy'], /script-src 'self'/);
    await page.getByRole('button', { name: 'Connect' }).waitFor();
    assert.equal(page.requests.length, 0);
    assert.deepEqual(await violations(page), []);
    await shot(page, 'connect-1280-light');
    await page.context().close();
  });

  it('a pairing link stores the token, leaves #/ and shows the overview', async () => {
    const page = await app.open();
    await pair(page, app.engine);
    await page.getByRole('heading', { name: 'Running now' }).waitFor();
    assert.equal(new URL(page.url()).hash, '#/');
    assert.equal(await page.evaluate(() => localStorage.getItem('tarnwell.token')), app.engine.adminToken);
    await page.getByText(MACHINE.This, { exact: true }).waitFor();
    assert.deepEqual(await violations(page), []);
    await shot(page, 'overview-1280-light');
    await page.context().close();
  });

  it('a revoked pairing link ends on the connect screen', async () => {
    const t = await app.engine.token('view', 'old phone');
    assert.equal((await app.engine.call('DELETE', `/api/tokens/${t.id}`)).status, 200);
    const page = await app.open();
    await pair(page, app.engine, t.token);
    await page.getByText('That pairing link is no longer valid.').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('tarnwell.token')), null);
    await page.context().close();
  });

  it('a pasted token is trimmed; an unknown one is refused', async () => {
    const t = await app.engine.token('view', 'pasted');
    const page = await app.open();
    await page.goto(app.engine.url + '/');
    await page.getByLabel('Token').fill('  vek_not_a_real_token  ');
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByText('That token is not known to this engine.').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('tarnwell.token')), null);
    await page.getByLabel('Token').fill(`  ${t.token}\t `);
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByText('pasted · watch only').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('tarnwell.token')), t.token);
    await page.context().close();
  });

  it('gates by scope with real view and operate tokens', async () => {
    const cases = [
      { scope: 'view', who: 'viewer · watch only', run: 0 },
      { scope: 'operate', who: 'operator · watch and control', run: 1 },
      { scope: 'admin', who: MACHINE.This, run: 1 },
    ];
    for (const c of cases) {
      const token = c.scope === 'admin' ? app.engine.adminToken : (await app.engine.token(c.scope, c.scope === 'view' ? 'viewer' : 'operator')).token;
      const page = await app.open();
      await pair(page, app.engine, token);
      await page.getByText(c.who).waitFor();
      await page.getByRole('heading', { name: 'Demo' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Run', exact: true }).count(), c.run, c.scope);
      assert.equal(await page.getByRole('button', { name: 'Go live' }).count(), c.scope === 'admin' ? 1 : 0, c.scope);
      assert.equal(await page.getByRole('link', { name: 'Settings' }).count(), c.scope === 'admin' ? 1 : 0, c.scope);
      assert.equal(await page.getByRole('button', { name: 'Disconnect' }).count(), c.scope === 'admin' ? 0 : 1, c.scope);
      // The settings page is the admin's only; others get the overview.
      await page.goto(`${app.engine.url}/#/settings`);
      if (c.scope === 'admin') await page.getByRole('heading', { name: 'Settings' }).waitFor();
      else await page.getByRole('heading', { name: 'Running now' }).waitFor();
      await page.context().close();
    }
  });

  it('a token revoked while the app is open ends on the connect screen', async () => {
    const t = await app.engine.token('operate', 'soon gone');
    const page = await app.open();
    await pair(page, app.engine, t.token);
    await page.getByText('soon gone · watch and control').waitFor();
    await page.locator('.pipeline-row a.main').first().waitFor();
    assert.equal((await app.engine.call('DELETE', `/api/tokens/${t.id}`)).status, 200);
    await page.locator('.pipeline-row a.main').first().click();
    await page.getByText('This browser’s access was taken away.').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('tarnwell.token')), null);
    await page.context().close();
  });

  it('an admin token on a forwarded request shows the engine refusing it', async () => {
    const page = await app.open();
    await page.context().setExtraHTTPHeaders({ 'X-Forwarded-Host': 'mac.tail.ts.net' });
    await pair(page, app.engine);
    await page.getByText('The engine is not answering: an admin token only works on the machine Tarnwell runs on').waitFor();
    await page.getByRole('button', { name: 'Try again' }).waitFor();
    await page.context().close();
  });

  it('disconnecting asks first and forgets the token', async () => {
    const t = await app.engine.token('view', 'leaving');
    const page = await app.open();
    await pair(page, app.engine, t.token);
    await page.getByText('leaving · watch only').waitFor();
    page.dialogs = [];
    await page.getByRole('button', { name: 'Disconnect' }).click();
    assert.deepEqual(page.dialogs, ["Forget this browser's access? You will need a new pairing link to come back."]);
    await page.getByRole('button', { name: 'Connect' }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('tarnwell.token')), null);
    await page.context().close();
  });

  it('screenshots at 1280 and 600 px, light and dark', async () => {
    for (const width of [1280, 600])
      for (const dark of [false, true]) {
        const page = await app.open({ width, dark });
        await pair(page, app.engine);
        await page.getByRole('heading', { name: 'Demo' }).waitFor();
        await shot(page, `overview-${width}-${dark ? 'dark' : 'light'}`);
        await page.goto(`${app.engine.url}/#/settings`);
        await page.getByRole('heading', { name: 'Settings' }).waitFor();
        await shot(page, `settings-${width}-${dark ? 'dark' : 'light'}`);
        assert.deepEqual(await violations(page), []);
        await page.context().close();
      }
  });
});
