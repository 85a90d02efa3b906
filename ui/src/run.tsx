// One run: its head and actions, the job graph, the shown job's live log and the kept files.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, type Job, type Me, type Overview, type Run } from './api';
import { Callout, EmptyText, RefLabel, ShortSha, StateBadge } from './components';
import { ago, countText, duration, fileSize, isFinal } from './format';
import { type Action, useAction, useData, useNow, useOverview } from './hooks';
import { columns, defaultJob } from './jobs';
import { LogLines } from './log';
import { LogReader } from './log_reader';
import { Rows, ROWS_PER_FRAME, SHOWN_LINES } from './log_rows';
import { go } from './route';

const enc = encodeURIComponent;

// "Shop · CI": the names the pipeline page shows, or the ids while the names are not known (or a project file
// no longer holds them).
export function crumbNames(
  overview: Pick<Overview, 'projects'> | undefined,
  project: string,
  pipeline: string,
): string {
  const p = overview?.projects.find((x) => x.id === project);
  const q = p?.pipelines.find((x) => x.id === pipeline);
  return `${p ? p.name : project} · ${q ? q.name : pipeline}`;
}

export function RunPage({ id, me }: { id: number; me: Me }) {
  const { data, error } = useData(() => api.run(id), [id]);
  // For the names of the run's project and pipeline, which the run's own answer gives only as ids.
  const overview = useOverview();
  const now = useNow(1000);
  const [chosen, setChosen] = useState<number | null>(null);
  const action = useAction();
  useEffect(() => setChosen(null), [id]);

  if (!data) return error ? <Callout>{error}</Callout> : <EmptyText>Loading…</EmptyText>;
  const { run, jobs, artifacts } = data;
  const shown = jobs.find((j) => j.id === chosen) ?? defaultJob(jobs);
  const final = isFinal(run.state);
  const mayAct = me.scope === 'operate' || me.scope === 'admin';
  const keyOf = new Map(jobs.map((j) => [j.id, j.key]));

  let facts = run.note || run.event;
  facts += ` · ${ago(run.created_at, now)}`;
  if (run.started_at != null)
    facts += ` · ${final ? 'took' : 'running for'} ${duration(run.started_at, run.finished_at, now)}`;
  facts += run.live ? ' · reports to GitHub' : ' · does not report to GitHub';

  return (
    <div class="run-page">
      <nav class="crumbs">
        <a href="#/">Overview</a> /{' '}
        <a href={`#/p/${enc(run.project)}/${enc(run.pipeline)}`}>
          {crumbNames(overview.data, run.project, run.pipeline)}
        </a>
      </nav>
      <div class="run-head">
        <h1>
          <StateBadge state={run.state} /> <span class="muted">#{run.number}</span> <RefLabel run={run} />
        </h1>
        <p>
          <ShortSha sha={run.sha} /> {run.message} {run.author ? <span class="muted">· {run.author}</span> : null}
        </p>
        <p class="small muted">{facts}</p>
        {mayAct ? <RunActions run={run} action={action} /> : null}
      </div>
      {error ? <Callout>{error}</Callout> : null}
      {action.error ? <Callout>{action.error}</Callout> : null}
      <JobGraph jobs={jobs} shown={shown?.id} now={now} onChoose={setChosen} />
      {shown ? (
        <section class="job-detail">
          <div class="row">
            <h2>{shown.name}</h2>
            <StateBadge state={shown.state} />
            <span class="spacer" />
            <span class="muted small">runs on {(shown.runs_on ?? []).join(' + ')}</span>
          </div>
          {shown.problem ? <Callout>{shown.problem}</Callout> : null}
          <JobLog key={shown.id} jobId={shown.id} state={shown.state} bytes={shown.log_bytes} />
        </section>
      ) : null}
      {artifacts.length > 0 ? (
        <section>
          <h2>Kept files</h2>
          <ul class="artifacts">
            {artifacts.map((a) => (
              <li key={a.id}>
                <button type="button" class="link" onClick={() => void action.run(() => api.download(a))}>
                  {a.path}
                </button>{' '}
                <span class="muted">
                  {fileSize(a.size)} · {keyOf.get(a.job_id) ?? ''}
                </span>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
    </div>
  );
}

// Stop, retry or run again, each asked about first; a run again goes to the new run.
function RunActions({ run, action }: { run: Run; action: Action }) {
  const final = isFinal(run.state);
  const act = async (kind: 'cancel' | 'retry' | 'rerun', question: string) => {
    if (!confirm(question)) return;
    let next = 0;
    const ok = await action.run(async () => {
      const answer = await api.act(run.id, kind);
      next = answer?.run?.id ?? 0;
    });
    if (ok && kind === 'rerun' && next) go(`/runs/${next}`);
  };
  return (
    <div class="buttons left">
      {!final ? (
        <button
          type="button"
          class="danger"
          disabled={action.busy}
          onClick={() =>
            void act(
              'cancel',
              'Stop this run? The job that is running is stopped; a deploy already under way is not undone.',
            )
          }
        >
          Stop
        </button>
      ) : null}
      {final && run.state !== 'success' ? (
        <button
          type="button"
          disabled={action.busy}
          onClick={() =>
            void act(
              'retry',
              'Run the jobs that did not pass again, on the same commit? Jobs that passed keep their results.',
            )
          }
        >
          Retry failed jobs
        </button>
      ) : null}
      {final ? (
        <button
          type="button"
          disabled={action.busy}
          onClick={() => void act('rerun', 'Start a new run of this commit with the same jobs?')}
        >
          Run again
        </button>
      ) : null}
    </div>
  );
}

export function jobNote(j: Job): string {
  switch (j.state) {
    case 'queued':
      return j.waiting || 'Queued';
    case 'pending':
      return `Waits for ${(j.needs ?? []).join(', ')}`;
    case 'running':
      if (j.summary) return j.summary;
      if ((j.steps?.length ?? 0) > 1 && j.step_index != null) return `Step ${j.step_index + 1} of ${j.steps.length}`;
      return 'Running';
    default:
      return j.problem || j.summary || (j.state === 'skipped' ? 'Skipped' : '');
  }
}

function JobGraph({
  jobs,
  shown,
  now,
  onChoose,
}: {
  jobs: Job[];
  shown?: number;
  now: number;
  onChoose: (id: number) => void;
}) {
  return (
    <div class="graph" role="group" aria-label="Jobs">
      {columns(jobs).map((col, i) => (
        <div class="column" key={i}>
          {col.map((j) => {
            const meta: string[] = [];
            if (j.started_at != null) meta.push(duration(j.started_at, j.finished_at, now));
            if (j.executor && j.executor !== 'local') meta.push(j.executor);
            if (j.warnings > 0) meta.push(`${j.warnings} ${j.warnings === 1 ? 'warning' : 'warnings'}`);
            return (
              <button
                type="button"
                key={j.id}
                class={`job-card bar-${j.state}${j.id === shown ? ' pressed' : ''}`}
                aria-pressed={j.id === shown}
                onClick={() => onChoose(j.id)}
              >
                <span class="job-name">
                  <StateBadge state={j.state} word={false} />
                  {j.name}
                </span>
                <span class={`job-note${j.state === 'failed' ? ' bad' : ''}`}>{jobNote(j)}</span>
                <span class="job-meta">{meta.join(' · ')}</span>
              </button>
            );
          })}
        </div>
      ))}
    </div>
  );
}

const FOLLOW_PX = 40;
// The log's box ends a little above the bottom of the window, so the end of a followed log is in view
// without moving the page; below a tall graph it keeps at least this much room (about ten lines).
const LEAST_ROOM_PX = 180;
const BOTTOM_GAP_PX = 14;

// `bytes`: the log's length as the engine last told it; a finished job's log that long is read ahead.
export function JobLog({ jobId, state, bytes = 0 }: { jobId: number; state: string; bytes?: number }) {
  const notStarted = state === 'pending' || state === 'queued';
  const [count, setCount] = useState(0);
  const [all, setAll] = useState(false);
  const [following, setFollowing] = useState(true);
  const [times, setTimes] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const scroller = useRef<HTMLDivElement>(null);
  const rowsEl = useRef<HTMLDivElement>(null);
  const lines = useRef(new LogLines());
  const rows = useRef<Rows | null>(null);
  const reader = useRef<LogReader | null>(null);
  // Whether the end read ahead has been drawn: it is drawn once, until the rows from the start replace it.
  const tailDrawn = useRef(false);
  const followRef = useRef(true);
  const allRef = useRef(false);

  // Draws one frame's share of the rows (only rows owed above those shown when `fillOnly`); answers whether
  // more is owed.
  const paint = (fillOnly: boolean): boolean => {
    if (!rowsEl.current) return false;
    const r = reader.current;
    if (r?.tailing) {
      // The rows read from the start would only be drawn over by later ones: the end is drawn instead.
      if (!fillOnly) setCount(lines.current.count);
      if (r.tail && !tailDrawn.current && lines.current.count > 0) {
        tailDrawn.current = true;
        new Rows(rowsEl.current, r.tail).update(false, ROWS_PER_FRAME);
        if (followRef.current && scroller.current) scroller.current.scrollTop = scroller.current.scrollHeight;
      }
      return false;
    }
    rows.current ??= new Rows(rowsEl.current, lines.current);
    const more = fillOnly
      ? rows.current.fill(allRef.current, ROWS_PER_FRAME)
      : rows.current.update(allRef.current, ROWS_PER_FRAME);
    if (!fillOnly) setCount(lines.current.count);
    if (followRef.current && scroller.current) scroller.current.scrollTop = scroller.current.scrollHeight;
    return more;
  };

  // Blocks that come into view are laid out for the first time and may differ from the height the browser
  // assumed for them: while following, the end is kept in view whenever the rows' height settles.
  useEffect(() => {
    const el = rowsEl.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => {
      if (followRef.current && scroller.current) scroller.current.scrollTop = scroller.current.scrollHeight;
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // The box's height is what the window has left below its top (as the page first shows, scrolled to its
  // top), fitted again when the window or anything above the box changes size. A short log keeps a box of
  // its own height.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const fit = () => {
      const top = el.getBoundingClientRect().top + window.scrollY;
      const room = Math.max(LEAST_ROOM_PX, Math.floor(document.documentElement.clientHeight - top - BOTTOM_GAP_PX));
      const want = `${room}px`;
      if (el.style.maxHeight === want) return;
      el.style.maxHeight = want;
      if (followRef.current) el.scrollTop = el.scrollHeight;
    };
    fit();
    window.addEventListener('resize', fit);
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(fit);
    ro?.observe(el.closest('.run-page') ?? document.body);
    return () => {
      window.removeEventListener('resize', fit);
      ro?.disconnect();
    };
  }, []);

  // A layout effect: the first read goes out as soon as the viewer is in the page, not a frame later.
  useLayoutEffect(() => {
    lines.current = new LogLines();
    if (rowsEl.current) rows.current = new Rows(rowsEl.current, lines.current);
    rows.current?.reset();
    reader.current = null;
    tailDrawn.current = false;
    allRef.current = false;
    followRef.current = true;
    setAll(false);
    setFollowing(true);
    setError(undefined);
    setCount(0);
    if (notStarted) return;
    let gone = false;
    let frame = 0;
    // Whether new lines wait to be drawn. Frames that only fill in rows above take no new lines, so a long
    // catch-up still draws new lines only as often as the reader asks.
    let fresh = false;
    const schedule = (fillOnly = false) => {
      if (!fillOnly) fresh = true;
      if (!frame)
        frame = requestAnimationFrame(() => {
          frame = 0;
          if (gone) return;
          const take = fresh;
          fresh = false;
          if (paint(!take) && !r.behind) schedule(true);
        });
    };
    const r = new LogReader(
      (o, wait, signal) => api.log(jobId, o, wait, signal),
      lines.current,
      isFinal(state),
      bytes,
      {
        draw: () => schedule(),
        error: setError,
      },
    );
    reader.current = r;
    void r.start();
    return () => {
      gone = true;
      r.stop();
      if (frame) cancelAnimationFrame(frame);
    };
    // The job's state and log length as they were when its reading began: a reader follows the log to its
    // end itself, and a new state or length must not start it again from the first line.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [jobId, notStarted]);

  const hidden = all ? 0 : Math.max(0, count - SHOWN_LINES);
  return (
    <div class="log">
      <div class="log-bar">
        <span>{countText(count)} lines</span>
        <label class="check">
          <input type="checkbox" checked={times} onChange={() => setTimes(!times)} /> Times
        </label>
        <span class="spacer" />
        {!following ? (
          <button
            type="button"
            class="quiet small"
            onClick={() => {
              followRef.current = true;
              setFollowing(true);
              if (scroller.current) scroller.current.scrollTop = scroller.current.scrollHeight;
            }}
          >
            Follow ↓
          </button>
        ) : null}
      </div>
      <div
        class={times ? 'log-lines times' : 'log-lines'}
        ref={scroller}
        tabIndex={0}
        aria-label="Job log"
        onScroll={() => {
          const el = scroller.current;
          if (!el) return;
          const f = el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_PX;
          followRef.current = f;
          if (f !== following) setFollowing(f);
        }}
      >
        {notStarted ? <div class="log-note">This job has not started yet.</div> : null}
        {!notStarted && count === 0 && !error ? (
          <div class="log-note">{state === 'running' ? 'Waiting for the first line…' : 'This job wrote nothing.'}</div>
        ) : null}
        {hidden > 0 ? (
          <button
            type="button"
            class="quiet small earlier"
            onClick={() => {
              allRef.current = true;
              setAll(true);
              reader.current?.dropTail();
              rows.current?.update(true);
            }}
          >
            Show the {countText(hidden)} earlier lines
          </button>
        ) : null}
        <div class="rows" ref={rowsEl} />
        {error ? <div class="log-error">The log stopped: {error}. Trying again…</div> : null}
      </div>
    </div>
  );
}
