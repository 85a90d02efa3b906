import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';
import { MACHINE, pair, shot, useEngine, violations } from './harness.mjs';

const SHELL_PAGE = pathToFileURL(path.resolve(import.meta.dirname, '../../desktop/shell/index.html')).href;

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

  it('a pairing link stores the token, leaves #/ and shows the overview in every font subset', async () => {
    const page = await app.open();
    await pair(page, app.engine);
    await page.getByRole('heading', { name: 'Running now' }).waitFor();
    assert.equal(new URL(page.url()).hash, '#/');
    assert.equal(await page.evaluate(() => localStorage.getItem('tarnwell.token')), app.engine.adminToken);
    await page.getByText(MACHINE.This, { exact: true }).waitFor();
    // Every font subset loads under the policy: one character of each, the smallest subset's included.
    const faces = await page.evaluate(async () => {
      await document.fonts.load('16px "JetBrains Mono Variable"', 'aĀЀѠΑẠ');
      await document.fonts.ready;
      return [...document.fonts].map((f) => f.status);
    });
    assert.deepEqual(faces, Array(6).fill('loaded'));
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

  it('a pairing link is tried before it is stored: a refused one keeps the working token, on a load or a change of the hash', async () => {
    const kept = await app.engine.token('view', 'kept phone');
    const other = await app.engine.token('operate', 'other phone');
    const stored = () => page.evaluate(() => localStorage.getItem('tarnwell.token'));
    const page = await app.open();
    await pair(page, app.engine, kept.token);
    await page.getByText('kept phone · watch only').waitFor();
    // How a link reaches the tab: a page of its own, or only the hash of the tab already showing the app.
    const opens = {
      load: async (url) => {
        await page.goto('about:blank');
        await page.goto(url);
      },
      hash: (url) => page.evaluate((u) => void (location.href = u), url),
    };
    const cases = [
      { how: 'load', token: 'vek_not_a_real_token', who: 'kept phone · watch only', keeps: kept.token },
      { how: 'hash', token: 'vek_not_a_real_token', who: 'kept phone · watch only', keeps: kept.token },
      { how: 'hash', token: other.token, who: 'other phone · watch and control', keeps: other.token },
    ];
    // The engine's first answer to each link is held until the address has been looked at. Only the link's
    // own request is held: the check that going back and forward starts may still be on its way.
    let held = null;
    let link = null;
    await page.route('**/api/me', (route) =>
      held === null && route.request().headers().authorization === `Bearer ${link}` ? (held = route) : route.continue(),
    );
    for (const c of cases) {
      const what = `${c.how} ${c.token === c.keeps ? 'good' : 'refused'} link`;
      held = null;
      link = c.token;
      await opens[c.how](`${app.engine.url}/#/pair?token=${c.token}`);
      await app.engine.until('the link to be tried', () => held, 30_000);
      // The link has left the address before the engine answers.
      assert.equal(await page.evaluate(() => location.href), `${app.engine.url}/#/`, what);
      await held.continue();
      await page.getByText(c.who).waitFor();
      await page.getByRole('heading', { name: 'Running now' }).waitFor();
      assert.equal(await stored(), c.keeps, what);
      if (c.how === 'hash') {
        // Nor does the history keep it.
        await page.goBack();
        assert.doesNotMatch(await page.evaluate(() => location.href), /token/, what);
        await page.goForward();
      }
    }
    assert.deepEqual(page.dialogs ?? [], []);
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
      const token =
        c.scope === 'admin'
          ? app.engine.adminToken
          : (await app.engine.token(c.scope, c.scope === 'view' ? 'viewer' : 'operator')).token;
      const page = await app.open();
      await pair(page, app.engine, token);
      await page.getByText(c.who).waitFor();
      await page.getByRole('heading', { name: 'Demo' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Run', exact: true }).count(), c.run, c.scope);
      assert.equal(await page.getByRole('button', { name: 'Go live' }).count(), c.scope === 'admin' ? 1 : 0, c.scope);
      assert.equal(await page.getByRole('link', { name: 'Settings' }).count(), c.scope === 'admin' ? 1 : 0, c.scope);
      assert.equal(
        await page.getByRole('button', { name: 'Disconnect' }).count(),
        c.scope === 'admin' ? 0 : 1,
        c.scope,
      );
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
    // The open change feed is ended by the deletion itself: no click is needed for the page to learn it.
    await page.getByText('This browser’s access was taken away.').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('tarnwell.token')), null);
    await page.context().close();
  });

  it('an admin token on a forwarded request shows the engine refusing it', async () => {
    const page = await app.open();
    await page.context().setExtraHTTPHeaders({ 'X-Forwarded-Host': 'mac.tail.ts.net' });
    await pair(page, app.engine);
    await page
      .getByText('The engine is not answering: an admin token only works on the machine Tarnwell runs on')
      .waitFor();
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

  it('the desktop start page fits its window without a scrollbar', async () => {
    const page = await app.open({ width: 1180, height: 800 });
    // Outside the desktop program the page has nobody to ask: it shows its error and the retry button,
    // its tallest state.
    await page.goto(SHELL_PAGE);
    await page.getByRole('button', { name: 'Try again' }).waitFor();
    // The window's first size and its least.
    for (const [width, height] of [
      [1180, 800],
      [520, 420],
    ]) {
      await page.setViewportSize({ width, height });
      const size = await page.evaluate(() => {
        const d = document.documentElement;
        return { sw: d.scrollWidth, cw: d.clientWidth, sh: d.scrollHeight, ch: d.clientHeight };
      });
      assert.ok(size.sh <= size.ch && size.sw <= size.cw, `${width}×${height}: ${JSON.stringify(size)}`);
      await shot(page, `desktop-start-${width}x${height}`);
    }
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
