// The engine card: where the engine reads and keeps its files, and its numbers.
import { useEffect, useState } from 'preact/hooks';
import { api, errorText } from '../api';
import { Callout } from '../components';
import { useAction, type Data } from '../hooks';
import { MACHINE } from '../platform';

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

export type SettingsAnswer = Awaited<ReturnType<typeof api.settings>>;

// `settings`: the page's one fetch of the settings, which the card fetches again after a save.
export function EngineCard({ settings }: { settings: Data<SettingsAnswer> }) {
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
    // Only new saved numbers replace what is typed: the same answer fetched again after a change elsewhere
    // leaves the fields alone.
    // eslint-disable-next-line react-hooks/exhaustive-deps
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
