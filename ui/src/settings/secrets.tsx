// The secrets card: the keys a project's jobs ask for, where each is found, and the dialog that sets one.
import { useEffect, useState } from 'preact/hooks';
import { api, type Overview, type SecretRow } from '../api';
import { Callout, EmptyText, Modal } from '../components';
import { useAction, useData } from '../hooks';
import { MACHINE } from '../platform';

export function originText(origin: string): string {
  if (origin === 'infisical:shared') return 'Infisical, shared keys';
  if (origin.startsWith('infisical:')) return `Infisical, ${origin.slice('infisical:'.length)}`;
  if (origin.startsWith('keychain:')) return `Keychain item ${origin.slice('keychain:'.length)}`;
  if (origin === 'project file') return 'The project file';
  if (origin === 'shared') return 'Keychain, every project';
  return `Keychain, ${origin}`;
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
    // The list is made anew on every draw: its ids, not the array, decide whether to ask again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chosen, opening, ids.join('\n')]);
  const projectId = chosen ?? opening;
  const [editing, setEditing] = useState<string | null>(null);
  const secrets = useData(() => (projectId ? api.secrets(projectId) : Promise.resolve(undefined)), [projectId]);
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
          <Callout>
            Infisical is not being used: {infisical.error}. Jobs run on the keychain’s values until it answers.
          </Callout>
        ) : (
          <p class="muted">
            Infisical at <code>{infisical.domain}</code> answers. A key it holds wins over one stored here, so change
            such a key there.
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
                  {g.origin && g.missing.length > 0 ? (
                    <span class="warn"> · none for {g.missing.join(', ')}</span>
                  ) : null}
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
            {MACHINE.stored}. It is never shown again, never written to the database or a log, and replaced with ••••••
            in build output. Leave empty and save to remove it.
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
