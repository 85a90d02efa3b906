// The root: boot and pairing, the connect screen, and the page frame around the routed view.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, EngineError, errorText, forgetToken, loadToken, saveToken, setUnauthorisedHook, type Me } from './api';
import { Callout, lazyPage, Mark } from './components';
import { askOverviewEarly, dropEarlyOverview, useRoute } from './hooks';
import { OverviewPage, PipelinePage } from './overview';
import { MACHINE } from './platform';
import { pairingToken, routeOf, segments } from './route';

// The overview is drawn without the run and settings pages, which are fetched once it has been painted.
const RunPage = lazyPage(() => import('./run').then((m) => m.RunPage));
const SettingsPage = lazyPage(() => import('./settings/page').then((m) => m.SettingsPage));
const PRELOAD_MS = 1000;

type Root =
  | { state: 'starting' }
  | { state: 'unpaired'; reason: string }
  | { state: 'ready'; me: Me; pairing: number }
  | { state: 'down'; reason: string };

// The token of a pairing link in the address, taken out of the address and the history at once: the
// address bar and the back button never show it.
function takePairingLink(): string | null {
  const token = pairingToken(location.hash);
  if (token) history.replaceState(null, '', `${location.pathname}${location.search}#/`);
  return token;
}

export function App() {
  const [root, setRoot] = useState<Root>({ state: 'starting' });
  // A link's token not yet answered for, tried again by "Try again" once the engine answers.
  const link = useRef<string | null>(null);
  // Only the latest check's answer is applied: a second link opened before the first one is answered wins.
  const latest = useRef(0);
  const pairings = useRef(0);

  const check = useCallback(async () => {
    const n = ++latest.current;
    link.current = takePairingLink() ?? link.current;
    const linked = link.current;
    dropEarlyOverview();
    // The admin's route is what the address says; any other token's settings route shows the overview too,
    // but is not worth guessing at.
    const opensOnOverview = routeOf(segments(location.hash), 'admin').view === 'overview';
    if (linked) {
      if (opensOnOverview) askOverviewEarly(linked);
      // Any page may send a browser to a pairing link: its token is tried before it is stored, and one the
      // engine refuses leaves the stored token as it was.
      try {
        const me = await api.meAs(linked);
        if (n !== latest.current) return;
        link.current = null;
        saveToken(linked);
        setRoot({ state: 'ready', me: { name: me.name, scope: me.scope }, pairing: ++pairings.current });
        return;
      } catch (e) {
        if (n !== latest.current) return;
        // A refusal ends the link; an engine that did not answer leaves it for "Try again".
        const refused = e instanceof EngineError && e.status < 500;
        if (refused) link.current = null;
        if (!refused || !loadToken()) {
          if (e instanceof EngineError && e.status === 401)
            setRoot({ state: 'unpaired', reason: 'That pairing link is no longer valid.' });
          else setRoot({ state: 'down', reason: errorText(e) });
          return;
        }
      }
    }
    if (!loadToken()) {
      setRoot({ state: 'unpaired', reason: '' });
      return;
    }
    if (opensOnOverview) askOverviewEarly();
    try {
      const me = await api.me();
      if (n !== latest.current) return;
      setRoot((prev) => ({
        state: 'ready',
        me: { name: me.name, scope: me.scope },
        pairing: prev.state === 'ready' ? prev.pairing : pairings.current,
      }));
    } catch (e) {
      if (n !== latest.current) return;
      const message = errorText(e);
      if (e instanceof EngineError && e.status === 401) {
        forgetToken();
        setRoot({ state: 'unpaired', reason: 'That pairing link is no longer valid.' });
      } else {
        setRoot({ state: 'down', reason: message });
      }
    }
  }, []);

  // A layout effect: the check's request goes out as soon as the first screen is in the page, not after it
  // has been painted.
  useLayoutEffect(() => {
    // Only an app that was in use loses its access: the pairing check and the connect screen give their own
    // messages for a refused token.
    setUnauthorisedHook(() =>
      setRoot((prev) =>
        prev.state === 'ready' ? { state: 'unpaired', reason: 'This browser’s access was taken away.' } : prev,
      ),
    );
    void check();
    // A pairing link opened in a tab that already shows the app only changes the hash.
    const onHash = () => {
      if (pairingToken(location.hash)) void check();
    };
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, [check]);

  if (root.state === 'starting')
    return (
      <main class="center">
        <div class="card small">Connecting…</div>
      </main>
    );
  if (root.state === 'unpaired') return <ConnectScreen reason={root.reason} onDone={() => void check()} />;
  if (root.state === 'down')
    return (
      <main class="center">
        <div class="card small">
          <h1>Tarnwell</h1>
          <Callout>The engine is not answering: {root.reason}</Callout>
          <button type="button" class="primary" onClick={() => void check()}>
            Try again
          </button>
        </div>
      </main>
    );
  return (
    <Frame
      key={root.pairing}
      me={root.me}
      onDisconnect={() => {
        forgetToken();
        location.hash = '/';
        setRoot({ state: 'unpaired', reason: '' });
      }}
    />
  );
}

export function ConnectScreen({ reason, onDone }: { reason: string; onDone: () => void }) {
  const [token, setToken] = useState('');
  const [message, setMessage] = useState(reason);
  const [busy, setBusy] = useState(false);
  useEffect(() => setMessage(reason), [reason]);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    try {
      await api.meAs(token);
      saveToken(token);
      setBusy(false);
      onDone();
    } catch (err) {
      setMessage(
        err instanceof EngineError && err.status === 401 ? 'That token is not known to this engine.' : errorText(err),
      );
      setBusy(false);
    }
  };

  return (
    <main class="center">
      <div class="card connect">
        <h1>Tarnwell</h1>
        <p class="muted">
          This browser has not been paired with the engine yet. In the Tarnwell app on {MACHINE.there}, open Settings →
          Give access, and open the link it shows here, or paste the token.
        </p>
        <form onSubmit={submit}>
          <label class="field">
            <span>Token</span>
            <input
              type="password"
              name="token"
              autocomplete="off"
              spellcheck={false}
              placeholder="vek_…"
              required
              autofocus
              value={token}
              onInput={(e) => setToken((e.target as HTMLInputElement).value)}
            />
          </label>
          {message ? <Callout>{message}</Callout> : null}
          <div class="buttons">
            <button type="submit" class="primary" disabled={busy}>
              {busy ? 'Checking…' : 'Connect'}
            </button>
          </div>
        </form>
      </div>
    </main>
  );
}

function Frame({ me, onDisconnect }: { me: Me; onDisconnect: () => void }) {
  const parts = useRoute();
  const route = routeOf(parts, me.scope);
  // The overview asked for with the start check is for the first page drawn, or for none.
  useEffect(() => dropEarlyOverview(), []);
  // The other pages' modules load a while after the frame is in the page, so that they never compete with
  // the first page's own answer and drawing.
  useEffect(() => {
    const t = setTimeout(() => {
      RunPage.load().catch(() => undefined);
      if (me.scope === 'admin') SettingsPage.load().catch(() => undefined);
    }, PRELOAD_MS);
    return () => clearTimeout(t);
  }, [me.scope]);
  const who =
    me.scope === 'admin' ? MACHINE.This : `${me.name} · ${me.scope === 'operate' ? 'watch and control' : 'watch only'}`;
  return (
    <>
      <header class="topbar">
        <a class="brand" href="#/">
          <span class="brand-mark">
            <Mark />
          </span>
          <span>Tarnwell</span>
        </a>
        <span class="spacer" />
        <span class="who">{who}</span>
        {me.scope === 'admin' ? (
          <a class={route.view === 'settings' ? 'button pressed' : 'button'} href="#/settings">
            Settings
          </a>
        ) : (
          <button
            type="button"
            class="quiet"
            onClick={() => {
              if (confirm("Forget this browser's access? You will need a new pairing link to come back."))
                onDisconnect();
            }}
          >
            Disconnect
          </button>
        )}
      </header>
      <main class="page">
        {route.view === 'run' ? (
          <RunPage key={route.id} id={route.id} me={me} />
        ) : route.view === 'pipeline' ? (
          <PipelinePage projectId={route.project} pipelineId={route.pipeline} me={me} />
        ) : route.view === 'settings' ? (
          <SettingsPage />
        ) : (
          <OverviewPage me={me} />
        )}
      </main>
    </>
  );
}
