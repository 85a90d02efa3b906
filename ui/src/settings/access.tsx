// The access card: the tokens of devices, agents and hooks, and the dialog that gives a new one.
import qrcode from 'qrcode-generator';
import { useState } from 'preact/hooks';
import { api, type Overview, type Scope, type TokenRow } from '../api';
import { Callout, CopyButton, Modal } from '../components';
import { ago } from '../format';
import { useAction, useData, useNow } from '../hooks';
import { MACHINE } from '../platform';

export const accessKinds: { id: string; scope: Scope; label: string }[] = [
  { id: 'view', scope: 'view', label: 'Phone or browser: watch builds' },
  { id: 'operate', scope: 'operate', label: 'Phone or browser: watch, start and stop builds' },
  { id: 'agent', scope: 'agent', label: 'Build agent' },
  { id: 'notify', scope: 'notify', label: 'GitHub workflow: say that a push happened' },
];

const SCOPE_WORDS: Record<string, string> = {
  view: 'Watch',
  operate: 'Watch and control',
  agent: 'Build agent',
  notify: 'Push hook',
  admin: MACHINE.This,
};

export function scopeWord(scope: Scope): string {
  return SCOPE_WORDS[scope] ?? scope;
}

// Agent labels as typed: split at every run of blanks and commas, empty parts dropped.
export function splitLabels(text: string): string[] {
  return text.split(/[\s,]+/).filter((s) => s !== '');
}

// The pairing code: byte mode, level M, the smallest version; a quiet zone of 2 modules.
export function qrMatrix(text: string): boolean[][] {
  const qr = qrcode(0, 'M');
  qr.addData(text, 'Byte');
  qr.make();
  const n = qr.getModuleCount();
  const rows: boolean[][] = [];
  for (let r = 0; r < n; r++) {
    const row: boolean[] = [];
    for (let c = 0; c < n; c++) row.push(qr.isDark(r, c));
    rows.push(row);
  }
  return rows;
}

export function QrCode({ text }: { text: string }) {
  const m = qrMatrix(text);
  const n = m.length;
  let d = '';
  for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) if (m[r][c]) d += `M${c + 2} ${r + 2}h1v1h-1z`;
  return (
    <div class="qr">
      <svg
        role="img"
        aria-label="Pairing code"
        width="198"
        height="198"
        viewBox={`0 0 ${n + 4} ${n + 4}`}
        shape-rendering="crispEdges"
      >
        <rect width={n + 4} height={n + 4} fill="#fff" />
        <path d={d} fill="#000" />
      </svg>
    </div>
  );
}

function lastUsed(t: TokenRow, overview: Overview | undefined, now: number): string {
  const agent = overview?.executors?.agents?.find((a) => a.token_id === t.id);
  let text: string;
  if (agent) text = agent.online ? (agent.job_id != null ? 'Running a job' : 'Connected, idle') : 'Not connected';
  else text = t.last_used_at != null ? ago(t.last_used_at, now) : 'Never';
  if (t.last_used_by) text += ` · ${t.last_used_by}`;
  return text;
}

export function TokensCard({ shareUrl, port, overview }: { shareUrl?: string; port: number; overview?: Overview }) {
  const tokens = useData(() => api.tokens(), []);
  const now = useNow(30_000);
  const revoke = useAction();
  const [giving, setGiving] = useState(false);
  return (
    <section class="card">
      <div class="row">
        <h2>Devices, agents and hooks</h2>
        <span class="spacer" />
        <button type="button" class="primary" onClick={() => setGiving(true)}>
          Give access
        </button>
      </div>
      <p class="muted">
        Everything that talks to the engine has its own token, which can be taken away here. Only {MACHINE.this} can
        change settings, secrets or tokens.
      </p>
      {tokens.error ? <Callout>{tokens.error}</Callout> : null}
      {revoke.error ? <Callout>{revoke.error}</Callout> : null}
      <table class="table">
        <thead>
          <tr>
            <th>Name</th>
            <th>May</th>
            <th>Last used</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {(tokens.data?.tokens ?? []).map((t) => (
            <tr key={t.id}>
              <td>
                {t.name}
                {t.labels ? <span class="muted"> · {t.labels}</span> : null}
              </td>
              <td>{scopeWord(t.scope)}</td>
              <td>{lastUsed(t, overview, now)}</td>
              <td>
                {t.scope !== 'admin' ? (
                  <button
                    type="button"
                    class="quiet small"
                    disabled={revoke.busy}
                    onClick={() => {
                      if (!confirm(`Take away ${t.name}'s access? It stops working at once.`)) return;
                      void revoke.run(() => api.deleteToken(t.id)).then(() => tokens.reload());
                    }}
                  >
                    Revoke
                  </button>
                ) : null}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {giving ? (
        <GiveAccessDialog
          shareUrl={shareUrl}
          port={port}
          onClose={() => {
            setGiving(false);
            tokens.reload();
          }}
        />
      ) : null}
    </section>
  );
}

// The agent's start command. The token file is made under umask 077, so it is never readable by others,
// not even for a moment; the chmod still narrows a file that existed before.
export function agentCommand(token: string, port: number): string {
  return (
    `(umask 077; printf %s '${token}' > ~/.tarnwell-agent-token) && chmod 600 ~/.tarnwell-agent-token\n` +
    `tarnwell agent --url http://127.0.0.1:${port} --token-file ~/.tarnwell-agent-token`
  );
}

// A command broken into lines only at its spaces: a path or a token cut at a "-" or "/" reads as two words
// to whoever types it over. Too long a word scrolls instead.
function CommandText({ text }: { text: string }) {
  return (
    <pre class="code command" style={{ overflowX: 'auto' }}>
      {text.split(/([ \n])/).map((part, i) =>
        part === ' ' || part === '\n' || part === '' ? (
          part
        ) : (
          <span key={i} style={{ whiteSpace: 'nowrap' }}>
            {part}
          </span>
        ),
      )}
    </pre>
  );
}

export function pairingLink(shareUrl: string, token: string): string {
  return `${shareUrl}/#/pair?token=${token}`;
}

export function pairingCodeText(shareUrl: string, token: string): string {
  return `tarnwell://pair?url=${encodeURIComponent(shareUrl)}&token=${token}`;
}

export function GiveAccessDialog({
  shareUrl,
  port,
  onClose,
}: {
  shareUrl?: string;
  port: number;
  onClose: () => void;
}) {
  const [kind, setKind] = useState('view');
  const [name, setName] = useState('');
  const [labels, setLabels] = useState('preview');
  const [made, setMade] = useState<{ name: string; scope: Scope; token: string } | null>(null);
  const action = useAction();
  const scope = accessKinds.find((k) => k.id === kind)!.scope;

  if (made) {
    const pairs = made.scope === 'view' || made.scope === 'operate';
    return (
      <Modal title={`${made.name} can connect`} onClose={onClose}>
        <Callout kind="warn">This is shown once. Close it when the device is connected.</Callout>
        {pairs && shareUrl ? (
          <div class="pair-blocks">
            <div>
              <h3>Phone app</h3>
              <QrCode text={pairingCodeText(shareUrl, made.token)} />
              <p class="muted">Open Tarnwell on the phone and scan this.</p>
            </div>
            <div>
              <h3>Browser</h3>
              <p>Open this link on a device in your tailnet:</p>
              <pre class="code">{pairingLink(shareUrl, made.token)}</pre>
              <CopyButton text={pairingLink(shareUrl, made.token)} label="Copy link" />
            </div>
          </div>
        ) : null}
        {pairs && !shareUrl ? (
          <Callout kind="warn">
            The engine is not shared with your tailnet yet, so there is no address to pair with. Turn sharing on above;
            the token below still works once it is.
          </Callout>
        ) : null}
        {made.scope === 'agent' ? (
          <>
            <p>Start the agent as the user (or on the machine) that should run these jobs:</p>
            <CommandText text={agentCommand(made.token, port)} />
            <CopyButton text={agentCommand(made.token, port)} label="Copy command" />
            <p class="muted">
              On another machine, use the tailnet address instead of 127.0.0.1. docs/agents.md shows how to keep it
              running as a service.
            </p>
          </>
        ) : null}
        {made.scope === 'notify' ? (
          <p>Save it as the repository secret TARNWELL_NOTIFY_TOKEN; docs/github.md has the workflow.</p>
        ) : null}
        <label class="field">
          <span>Token</span>
          <pre class="code select-all">{made.token}</pre>
        </label>
        <div class="buttons">
          <CopyButton text={made.token} label="Copy token" />
          <button type="button" class="primary" onClick={onClose}>
            Done
          </button>
        </div>
      </Modal>
    );
  }

  const submit = async (e: Event) => {
    e.preventDefault();
    let answer: { row: TokenRow; token: string } | undefined;
    const ok = await action.run(async () => {
      answer = await api.createToken(name, scope, scope === 'agent' ? splitLabels(labels) : []);
    });
    if (ok && answer) setMade({ name: answer.row?.name ?? name, scope, token: answer.token });
  };
  return (
    <Modal title="Give access" onClose={onClose}>
      <form onSubmit={submit}>
        <label class="field">
          <span>For</span>
          <select value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
            {accessKinds.map((k) => (
              <option key={k.id} value={k.id}>
                {k.label}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span>Name</span>
          <input
            name="name"
            required
            maxLength={60}
            autofocus
            placeholder={kind === 'agent' ? 'preview-agent' : 'My phone'}
            value={name}
            onInput={(e) => setName((e.target as HTMLInputElement).value)}
          />
        </label>
        {kind === 'agent' ? (
          <label class="field">
            <span>Labels</span>
            <input
              name="labels"
              spellcheck={false}
              value={labels}
              onInput={(e) => setLabels((e.target as HTMLInputElement).value)}
            />
            <small class="hint">
              The agent takes jobs that ask for these. Pull request builds ask for “preview”; Linux builds for “linux”.
            </small>
          </label>
        ) : null}
        {action.error ? <Callout>{action.error}</Callout> : null}
        <div class="buttons">
          <button type="button" class="quiet" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="primary" disabled={action.busy}>
            Create
          </button>
        </div>
      </form>
    </Modal>
  );
}
