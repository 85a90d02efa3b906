// The overview (what runs now, every project with its pipelines, problems and notices) and a pipeline's runs.
import { useState } from 'preact/hooks';
import { api, type Job, type Me, type Pipeline, type Project, type Run } from './api';
import { Callout, EmptyText, memo, Modal, RefLabel, StateBadge } from './components';
import { agentWarning, ago, duration, labelsWithoutAgent, runsText, triggerText } from './format';
import { useAction, useData, useNow, useOverview } from './hooks';
import { go } from './route';

const enc = encodeURIComponent;

export function OverviewPage({ me }: { me: Me }) {
  const { data, error } = useOverview();
  const now = useNow(1000);
  if (!data) return error ? <Callout>{error}</Callout> : <EmptyText>Loading…</EmptyText>;
  const unserved = labelsWithoutAgent(data);
  return (
    <div class="overview">
      {error ? <Callout>{error}</Callout> : null}
      {data.project_errors.map((p) => (
        <Callout key={p.file}>
          {p.file}: {p.error}
        </Callout>
      ))}
      <section>
        <h2>Running now</h2>
        {data.active.length === 0 ? (
          <EmptyText>Nothing is building.</EmptyText>
        ) : (
          <div class="stack">
            {data.active.map(({ run, jobs }) => (
              <ActiveRunCard key={run.id} run={run} jobs={jobs} projects={data.projects} now={now} />
            ))}
          </div>
        )}
        {unserved.length > 0 ? <Callout kind="warn">{agentWarning(unserved, me.scope === 'admin')}</Callout> : null}
      </section>
      <section>
        <h2>Projects</h2>
        {data.projects.length === 0 ? (
          <EmptyText>No project files yet. Settings shows where they are read from.</EmptyText>
        ) : (
          <div class="grid">
            {data.projects.map((project) => (
              <ProjectCard key={project.id} project={project} me={me} now={now} />
            ))}
          </div>
        )}
      </section>
      {data.notices.length > 0 ? (
        <section>
          <h2>Notices</h2>
          <ul class="notices">
            {data.notices.slice(0, 8).map((n, i) => (
              <li key={i}>
                <span class="muted">{ago(n.at, now)}</span> · {n.project}: {n.text}
              </li>
            ))}
          </ul>
        </section>
      ) : null}
    </div>
  );
}

// The cards and rows are memoised: the overview is fetched again on every change anywhere, and the answer
// keeps the objects of what did not change (useData), so only the cards that changed are drawn again.
const ProjectCard = memo(function ProjectCard({ project, me, now }: { project: Project; me: Me; now: number }) {
  return (
    <div class="card project">
      <div class="card-head">
        <h3>{project.name}</h3>
        {project.github_repo ? <span class="repo">{project.github_repo}</span> : null}
      </div>
      {project.status?.error ? <Callout>Could not fetch the repository: {project.status.error}</Callout> : null}
      {project.pipelines.map((pipeline) => (
        <PipelineRow key={pipeline.id} project={project} pipeline={pipeline} me={me} now={now} />
      ))}
    </div>
  );
});

function pipelineName(projects: Project[], run: Run): string {
  const p = projects.find((x) => x.id === run.project)?.pipelines.find((x) => x.id === run.pipeline);
  return p ? p.name : `${run.project} / ${run.pipeline}`;
}

export const ActiveRunCard = memo(function ActiveRunCard({
  run,
  jobs,
  projects,
  now,
}: {
  run: Run;
  jobs: Job[];
  projects: Project[];
  now: number;
}) {
  const focus = jobs.find((j) => j.state === 'running') ?? jobs.find((j) => j.state === 'queued');
  let line = '';
  if (focus) {
    line = focus.name;
    if (focus.state === 'queued' && focus.waiting) line += ` · ${focus.waiting}`;
    if (focus.state === 'running' && focus.summary) line += ` · ${focus.summary}`;
    if (focus.state === 'running' && focus.steps?.length > 1 && focus.step_index != null)
      line += ` · step ${focus.step_index + 1} of ${focus.steps.length}`;
  }
  return (
    <a class="card active-run" href={`#/runs/${run.id}`}>
      <div class="row">
        <StateBadge state={run.state} />
        <strong>{pipelineName(projects, run)}</strong>
        <span class="muted">#{run.number}</span>
        <RefLabel run={run} />
        <span class="spacer" />
        <span class="muted mono">{duration(run.started_at ?? run.created_at, null, now)}</span>
      </div>
      <div class="chips">
        {jobs.map((j) => (
          <span key={j.id} class={`chip ${j.state === 'running' ? 'raised' : 'sunken'}`} title={j.name}>
            <StateBadge state={j.state} word={false} />
            {j.key}
          </span>
        ))}
      </div>
      {line ? <div class="small muted">{line}</div> : null}
    </a>
  );
});

export const PipelineRow = memo(function PipelineRow({
  project,
  pipeline,
  me,
  now,
}: {
  project: Project;
  pipeline: Pipeline;
  me: Me;
  now: number;
}) {
  const [starting, setStarting] = useState(false);
  const live = useAction();
  const latest = pipeline.latest;
  const watches = !!pipeline.trigger?.push || !!pipeline.trigger?.pull_requests;
  const trigger = triggerText(pipeline);
  const switchLive = async () => {
    const next = !pipeline.live;
    if (next) {
      const ok = confirm(
        `Make ${pipeline.name} live?\n\nIt will build ${trigger} from now on and report to GitHub. Pause the same build in TeamCity first, or both will deploy.`,
      );
      if (!ok) return;
    }
    await live.run(() => api.setLive(project.id, pipeline.id, next));
  };
  return (
    <div class="pipeline-row">
      <div class="row">
        <a class="main" href={`#/p/${enc(project.id)}/${enc(pipeline.id)}`}>
          <span class="name">
            {latest ? (
              <StateBadge state={latest.state} word={false} />
            ) : (
              <span class="state state-none">
                <span class="dot" />
              </span>
            )}
            {pipeline.name}
          </span>
          <span class="small muted">
            {pipeline.error ? (
              <span class="bad">{pipeline.error}</span>
            ) : latest ? (
              <>
                #{latest.number} <RefLabel run={latest} /> · {ago(latest.finished_at ?? latest.created_at, now)}
              </>
            ) : (
              'Never run'
            )}
          </span>
        </a>
        {pipeline.live ? (
          <span class="badge live" title={`Builds ${trigger} and reports to GitHub`}>
            Live
          </span>
        ) : (
          <span class="badge hand" title="Only runs when started here">
            By hand
          </span>
        )}
        {me.scope === 'admin' && watches ? (
          <button type="button" class="quiet small" disabled={live.busy} onClick={() => void switchLive()}>
            {pipeline.live ? 'Stop watching' : 'Go live'}
          </button>
        ) : null}
        {me.scope !== 'view' && !pipeline.error ? (
          <button type="button" class="small" onClick={() => setStarting(true)}>
            Run
          </button>
        ) : null}
      </div>
      {live.error ? <Callout>{live.error}</Callout> : null}
      {starting ? <StartRunDialog project={project} pipeline={pipeline} onClose={() => setStarting(false)} /> : null}
    </div>
  );
});

export function StartRunDialog({
  project,
  pipeline,
  onClose,
}: {
  project: Project;
  pipeline: Pipeline;
  onClose: () => void;
}) {
  const [ref, setRef] = useState('');
  const [chosen, setChosen] = useState<'all' | string[]>('all');
  const action = useAction();
  const ticked = (id: string) => chosen === 'all' || chosen.includes(id);
  const toggle = (id: string) => {
    const now = new Set(chosen === 'all' ? pipeline.jobs.map((j) => j.id) : chosen);
    if (now.has(id)) now.delete(id);
    else now.add(id);
    setChosen(pipeline.jobs.map((j) => j.id).filter((j) => now.has(j)));
  };
  const submit = async (e: Event) => {
    e.preventDefault();
    const body: { project: string; pipeline: string; ref?: string; jobs?: string[] } = {
      project: project.id,
      pipeline: pipeline.id,
    };
    if (ref.trim()) body.ref = ref.trim();
    if (chosen !== 'all') body.jobs = chosen;
    let id = 0;
    const ok = await action.run(async () => {
      id = (await api.start(body)).run.id;
    });
    if (ok) {
      onClose();
      go(`/runs/${id}`);
    }
  };
  return (
    <Modal title={`Run ${pipeline.name}`} onClose={onClose}>
      <form onSubmit={submit}>
        <label class="field">
          <span>Branch, pull request or commit</span>
          <input
            name="ref"
            placeholder={pipeline.default_branch}
            autofocus
            spellcheck={false}
            autocapitalize="off"
            value={ref}
            onInput={(e) => setRef((e.target as HTMLInputElement).value)}
          />
          <small class="hint">Leave empty for {pipeline.default_branch}. A pull request is pull/&lt;number&gt;.</small>
        </label>
        <fieldset class="jobs">
          <legend>Jobs</legend>
          {pipeline.jobs.map((j) => (
            <label key={j.id} class="check">
              <input type="checkbox" checked={ticked(j.id)} onChange={() => toggle(j.id)} /> {j.name}
            </label>
          ))}
          <p class="hint">
            A job that is left out does not hold back the ones after it; what a chosen job needs is added.
          </p>
        </fieldset>
        <Callout kind="info">
          A run started by hand does everything its jobs do, deploys and uploads included. It does not report to GitHub.
        </Callout>
        {action.error ? <Callout>{action.error}</Callout> : null}
        <div class="buttons">
          <button type="button" class="quiet" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="primary" disabled={action.busy || (chosen !== 'all' && chosen.length === 0)}>
            {action.busy ? 'Starting…' : 'Start run'}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function PipelinePage({ projectId, pipelineId }: { projectId: string; pipelineId: string; me: Me }) {
  const overview = useOverview();
  const runs = useData(() => api.runs(projectId, pipelineId), [projectId, pipelineId]);
  const now = useNow(10_000);
  const project = overview.data?.projects.find((p) => p.id === projectId);
  const pipeline = project?.pipelines.find((p) => p.id === pipelineId);
  return (
    <div class="pipeline-page">
      <nav class="crumbs">
        <a href="#/">Overview</a> / {project ? project.name : projectId}
      </nav>
      {pipeline ? (
        <h1>{pipeline.name}</h1>
      ) : overview.data ? (
        <Callout>no such pipeline</Callout>
      ) : overview.error ? (
        <Callout>{overview.error}</Callout>
      ) : (
        <EmptyText>Loading…</EmptyText>
      )}
      {pipeline ? (
        <p class="muted">
          {pipeline.description ? `${pipeline.description} ` : ''}
          {runsText(pipeline)}
        </p>
      ) : null}
      {runs.error ? <Callout>{runs.error}</Callout> : null}
      {runs.data && runs.data.runs.length === 0 && pipeline ? <EmptyText>No runs yet.</EmptyText> : null}
      <div class="runs">
        {(runs.data?.runs ?? []).map((run) => (
          <a key={run.id} class="run-row" href={`#/runs/${run.id}`}>
            <StateBadge state={run.state} />
            <span class="muted">#{run.number}</span>
            <RefLabel run={run} />
            <span class="message">{run.message}</span>
            <span class="small muted">{run.note}</span>
            <span class="small muted mono">{duration(run.started_at, run.finished_at, now)}</span>
            <span class="small muted">{ago(run.created_at, now)}</span>
          </a>
        ))}
      </div>
    </div>
  );
}
