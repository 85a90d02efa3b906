// The admin's settings: sharing over the tailnet, access tokens, the secrets jobs ask for, the engine.
import qrcode from 'qrcode-generator';
import { useEffect, useState } from 'preact/hooks';
import { api, errorText, type Overview, type Scope, type SecretRow, type Tailnet, type TokenRow } from './api';
import { Callout, EmptyText, Modal } from './components';
import { ago } from './format';
import { useAction, useData, useNow } from './hooks';
import { MACHINE } from './platform';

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

export function originText(origin: string): string {
  if (origin === 'infisical:shared') return 'Infisical, shared keys';
  if (origin.startsWith('infisical:')) return `Infisical, ${origin.slice('infisical:'.length)}`;
  if (origin.startsWith('keychain:')) return `Keychain item ${origin.slice('keychain:'.length)}`;
  if (origin === 'project file') return 'The project file';
  if (origin === 'shared') return 'Keychain, every project';
  return `Keychain, ${origin}`;
}

// Agent labels as typed: split at every run of blanks and commas, empty parts dropped.
export function splitLabels(text: string): string[] {
  return text.split(/[\s,]+/).filter((s) => s !== '');
}

export interface SecretGroup {
  name: string;
  origin: string;
  pipelines: string[];
  missing: string[];
}

// One row per secret name: its first non-empty origin, its pipelines in order, and those without a value.
export function groupSecrets(rows: SecretRow[]): SecretGroup[] {
  const byName = new Map<string, SecretGroup>();
  for (const r of rows) {
    let g = byName.get(r.name);
    if (!g) {
      g = { name: r.name, origin: '', pipelines: [], missing: [] };
      byName.set(r.name, g);
    }
    if (!g.origin && r.origin) g.origin = r.origin;
    if (!g.pipelines.includes(r.pipeline)) g.pipelines.push(r.pipeline);
    if (!r.origin && !g.missing.includes(r.pipeline)) g.missing.push(r.pipeline);
  }
  return [...byName.values()].sort((a, b) => a.name.localeCompare(b.name));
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
      <svg role="img" aria-label="Pairing code" width="198" height="198" viewBox={`0 0 ${n + 4} ${n + 4}`} shape-rendering="crispEdges">
        <rect width={n + 4} height={n + 4} fill="#fff" />
        <path d={d} fill="#000" />
      </svg>
    </div>
  );
}

export function CopyButton({ text, label = 'Copy' }: { text: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <button
      type="button"
      class="quiet small"
      onClick={() => {
        void navigator.clipboard?.writeText(text).then(
          () => setCopied(true),
          () => setCopied(false),
        );
      }}
    >
      {copied ? 'Copied' : label}
    </button>
  );
}

export function SettingsPage() {
  const overview = useData(() => api.overview(), []);
  const settings = useData(() => api.settings(), []);
  const [shareUrl, setShareUrl] = useState<string | undefined>(undefined);
  const port = settings.data?.settings?.port ?? 8710;
  return (
    <div class="settings">
      <nav class="crumbs">
        <a href="#/">Overview</a> / Settings
      </nav>
      <h1>Settings</h1>
      <SharingCard onUrl={setShareUrl} />
      <TokensCard shareUrl={shareUrl} port={port} overview={overview.data} />
      <SecretsCard overview={overview.data} />
      <EngineCard />
    </div>
  );
}

export function SharingCard({ onUrl }: { onUrl: (url: string | undefined) => void }) {
  const [record, setRecord] = useState<Tailnet | undefined>(undefined);
  const action = useAction();
  useEffect(() => {
    void action.run(async () => setRecord((await api.tailnet()).tailnet));
  }, []);
  useEffect(() => onUnset(record), [record]);
  function onUnset(r: Tailnet | undefined) {
    onUrl(r && r.serving && r.url ? r.url : undefined);
  }
  const flip = () => {
    if (!record) return;
    void action.run(async () => setRecord((await api.setTailnet(!record.serving)).tailnet));
  };
  return (
    <section class="card">
      <h2>Sharing over Tailscale</h2>
      <p class="muted">
        The engine listens on {MACHINE.this} only. Sharing asks Tailscale to serve it over HTTPS to devices signed in to
        your tailnet, and to nobody else. It is never put on the internet.
      </p>
      {!record && !action.error ? <EmptyText>Asking Tailscale…</EmptyText> : null}
      {record ? (
        <div class="row">
          <span class={record.serving ? 'badge live' : 'badge hand'}>
            {record.serving ? 'Shared with your tailnet' : 'Not shared'}
          </span>
          {record.url ? <code>{record.url}</code> : null}
          {record.url && record.serving ? <CopyButton text={record.url} /> : null}
          <span class="spacer" />
          <button type="button" disabled={action.busy || (!record.host && !record.serving)} onClick={flip}>
            {action.busy ? 'Working…' : record.serving ? 'Stop sharing' : 'Share with my tailnet'}
          </button>
        </div>
      ) : null}
      {record?.funnel ? (
        <Callout>
          Tailscale Funnel is on for this port: that is the public internet. Stop sharing and start again to turn it
          off.
        </Callout>
      ) : null}
      {record?.error ? <Callout kind="warn">{record.error}</Callout> : null}
      {action.error ? <Callout>{action.error}</Callout> : null}
    </section>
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
        part === ' ' || part === '\n' || part === '' ? part : (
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

export function GiveAccessDialog({ shareUrl, port, onClose }: { shareUrl?: string; port: number; onClose: () => void }) {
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

// The project the secrets card opens on: the first (in the order given) whose jobs ask for a secret that has
// no value, else the first. Every project is asked at once; one that cannot be asked lacks nothing known.
export async function firstLacking(
  ids: string[],
  secrets: (id: string) => Promise<{ secrets: SecretRow[] }>,
): Promise<string | undefined> {
  const answers = await Promise.all(ids.map((id) => secrets(id).catch(() => undefined)));
  const at = answers.findIndex((a) => groupSecrets(a?.secrets ?? []).some((g) => g.missing.length > 0));
  return ids[at < 0 ? 0 : at];
}

export function SecretsCard({ overview }: { overview?: Overview }) {
  const projects = overview?.projects ?? [];
  const [chosen, setChosen] = useState<string | undefined>(undefined);
  const [opening, setOpening] = useState<string | undefined>(undefined);
  const ids = projects.map((p) => p.id);
  useEffect(() => {
    if (chosen !== undefined || opening !== undefined || ids.length === 0) return;
    let current = true;
    void firstLacking(ids, (id) => api.secrets(id)).then((id) => {
      if (current) setOpening(id);
    });
    return () => {
      current = false;
    };
  }, [chosen, opening, ids.join('\n')]);
  const projectId = chosen ?? opening;
  const [editing, setEditing] = useState<string | null>(null);
  const secrets = useData(
    () => (projectId ? api.secrets(projectId) : Promise.resolve(undefined)),
    [projectId],
  );
  const groups = groupSecrets(secrets.data?.secrets ?? []);
  const missing = groups.filter((g) => g.missing.length > 0).length;
  const infisical = secrets.data?.infisical;
  const project = projects.find((p) => p.id === projectId);
  return (
    <section class="card">
      <div class="row">
        <h2>Secrets</h2>
        <span class="spacer" />
        <label class="inline">
          <span>Project</span>
          <select value={projectId ?? ''} onChange={(e) => setChosen((e.target as HTMLSelectElement).value)}>
            {projects.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
      </div>
      <p class="muted">
        The keys this project’s jobs ask for, and where each one is found. A stage without its keys passes as “skipped ·
        missing …” instead of failing, so a release without them publishes nothing.
        {groups.length > 0
          ? missing > 0
            ? ` ${missing} of ${groups.length} have no value yet.`
            : ' Every one has a value.'
          : ''}
      </p>
      {infisical ? (
        infisical.error ? (
          <Callout>Infisical is not being used: {infisical.error}. Jobs run on the keychain’s values until it answers.</Callout>
        ) : (
          <p class="muted">
            Infisical at <code>{infisical.domain}</code> answers. A key it holds wins over one stored here, so change such
            a key there.
          </p>
        )
      ) : null}
      {secrets.error ? <Callout>{secrets.error}</Callout> : null}
      {groups.length === 0 && !secrets.error && secrets.data ? (
        <EmptyText>This project’s jobs ask for no secrets.</EmptyText>
      ) : null}
      {groups.length > 0 ? (
        <table class="table">
          <thead>
            <tr>
              <th>Name</th>
              <th>Found in</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {groups.map((g) => (
              <tr key={g.name}>
                <td>
                  <code>{g.name}</code>
                </td>
                <td>
                  {g.origin ? originText(g.origin) : <span class="warn">No value</span>}
                  {g.origin && g.missing.length > 0 ? <span class="warn"> · none for {g.missing.join(', ')}</span> : null}
                </td>
                <td>
                  <button type="button" class="quiet small" onClick={() => setEditing(g.name)}>
                    Set value
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {editing && projectId ? (
        <SecretDialog
          project={projectId}
          pipelines={(project?.pipelines ?? []).map((p) => p.id)}
          secret={editing}
          onClose={(saved) => {
            setEditing(null);
            if (saved) secrets.reload();
          }}
        />
      ) : null}
    </section>
  );
}

export function SecretDialog({
  project,
  pipelines,
  secret,
  onClose,
}: {
  project: string;
  pipelines: string[];
  secret: string;
  onClose: (saved?: boolean) => void;
}) {
  const [value, setValue] = useState('');
  const [scope, setScope] = useState(project);
  const action = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    if (await action.run(() => api.setSecret(scope, secret, value))) onClose(true);
  };
  return (
    <Modal title={secret} onClose={() => onClose()}>
      <form onSubmit={submit}>
        <label class="field">
          <span>Value</span>
          <textarea
            name="value"
            rows={4}
            autofocus
            spellcheck={false}
            autocomplete="off"
            class="masked"
            value={value}
            onInput={(e) => setValue((e.target as HTMLTextAreaElement).value)}
          />
          <small class="hint">
            {MACHINE.stored}. It is never shown again, never written to the database or a log, and
            replaced with •••••• in build output. Leave empty and save to remove it.
          </small>
        </label>
        <label class="field">
          <span>Used by</span>
          <select value={scope} onChange={(e) => setScope((e.target as HTMLSelectElement).value)}>
            <option value={project}>Every pipeline of this project</option>
            {pipelines.map((p) => (
              <option key={p} value={`${project}/${p}`}>
                Only {p}
              </option>
            ))}
            <option value="shared">Every project</option>
          </select>
        </label>
        {action.error ? <Callout>{action.error}</Callout> : null}
        <div class="buttons">
          <button type="button" class="quiet" onClick={() => onClose()}>
            Cancel
          </button>
          <button type="submit" class="primary" disabled={action.busy}>
            Save
          </button>
        </div>
      </form>
    </Modal>
  );
}

// The engine's numbers and the range the engine keeps each in.
export const ENGINE_FIELDS = {
  poll_seconds: { min: 10, max: 3600 },
  keep_runs: { min: 5, max: 1000 },
  min_free_gb: { min: 0, max: 500 },
} as const;
export type EngineField = keyof typeof ENGINE_FIELDS;

// What is wrong with a number as typed, if anything. A blank field is refused rather than sent: the engine
// would read it as 0 and raise it to its least, and a "keep the last 5 runs" deletes older runs for good.
// A field the browser cannot read as a number reads as blank.
export function numberProblem(text: string, field: EngineField): string | undefined {
  const { min, max } = ENGINE_FIELDS[field];
  const t = text.trim();
  if (!/^-?\d+$/.test(t)) return 'Enter a whole number.';
  const n = Number(t);
  if (n < min || n > max) return `Enter a number from ${min} to ${max}.`;
  return undefined;
}

export function EngineCard() {
  const settings = useData(() => api.settings(), []);
  const action = useAction();
  const [note, setNote] = useState<string | undefined>(undefined);
  const saved = settings.data?.settings;
  const [texts, setTexts] = useState<Record<EngineField, string>>({ poll_seconds: '', keep_runs: '', min_free_gb: '' });
  const [problems, setProblems] = useState<Partial<Record<EngineField, string>>>({});
  useEffect(() => {
    if (!saved) return;
    setTexts({
      poll_seconds: String(saved.poll_seconds),
      keep_runs: String(saved.keep_runs),
      min_free_gb: String(saved.min_free_gb),
    });
    setProblems({});
  }, [saved?.poll_seconds, saved?.keep_runs, saved?.min_free_gb]);
  if (!settings.data) return settings.error ? <Callout>{settings.error}</Callout> : null;
  const save = async (e: Event) => {
    e.preventDefault();
    setNote(undefined);
    const found: Partial<Record<EngineField, string>> = {};
    for (const field of Object.keys(ENGINE_FIELDS) as EngineField[]) {
      const problem = numberProblem(texts[field], field);
      if (problem) found[field] = problem;
    }
    setProblems(found);
    if (Object.keys(found).length > 0) return;
    const values = {
      poll_seconds: Number(texts.poll_seconds),
      keep_runs: Number(texts.keep_runs),
      min_free_gb: Number(texts.min_free_gb),
    };
    if (await action.run(() => api.saveSettings(values))) {
      setNote('Saved.');
      settings.reload();
    }
  };
  // A field's input, and the problem shown beside it once Save has found one (until the field is changed).
  const input = (field: EngineField) => (
    <input
      type="number"
      name={field}
      min={ENGINE_FIELDS[field].min}
      max={ENGINE_FIELDS[field].max}
      value={texts[field]}
      aria-invalid={problems[field] ? true : undefined}
      aria-describedby={problems[field] ? `${field}-problem` : undefined}
      onInput={(e) => {
        const value = (e.target as HTMLInputElement).value;
        setTexts((t) => ({ ...t, [field]: value }));
        setProblems((p) => (p[field] ? { ...p, [field]: undefined } : p));
      }}
    />
  );
  const problem = (field: EngineField) =>
    problems[field] ? (
      <span class="field-problem" id={`${field}-problem`}>
        {problems[field]}
      </span>
    ) : null;
  const reload = async () => {
    setNote(undefined);
    let errors: { file: string; error: string }[] = [];
    if (await action.run(async () => (errors = (await api.reload()).errors ?? []))) {
      setNote(errors.length ? errors.map((x) => `${x.file}: ${x.error}`).join(' · ') : 'Project files read again.');
    }
  };
  const d = settings.data;
  return (
    <section class="card">
      <h2>Engine</h2>
      <dl class="facts">
        <dt>Project files</dt>
        <dd>
          <code>{d.projects_dir}</code>{' '}
          <button type="button" class="quiet small" disabled={action.busy} onClick={() => void reload()}>
            Read again
          </button>
        </dd>
        <dt>Data</dt>
        <dd>
          <code>{d.data_dir}</code>
        </dd>
        <dt>{MACHINE.This} runs jobs that ask for</dt>
        <dd>{(d.settings?.labels ?? []).join(', ')}</dd>
      </dl>
      <form class="engine-form" noValidate onSubmit={save}>
        <div class="engine-field">
          <label>Look for new commits every {input('poll_seconds')} seconds</label> {problem('poll_seconds')}
        </div>
        <div class="engine-field">
          <label>Keep the last {input('keep_runs')} runs of each pipeline</label> {problem('keep_runs')}
        </div>
        <div class="engine-field">
          <label>Do not start a job with less than {input('min_free_gb')} GB of free disk</label>{' '}
          {problem('min_free_gb')}
        </div>
        <div class="buttons left">
          <button type="submit" class="primary" disabled={action.busy}>
            Save
          </button>
        </div>
      </form>
      {note ? <Callout kind="info">{note}</Callout> : null}
      {action.error ? <Callout>{errorText(action.error)}</Callout> : null}
    </section>
  );
}
