// A run's jobs: the graph's columns and the job shown first.
import type { Job } from './api';

// The jobs by column: 0 for a job that needs no job of the run, else one past the furthest job it needs.
// A job's column is set to 0 before its needs are followed, so needs that loop back end there.
export function columns<T extends Pick<Job, 'key' | 'needs'>>(jobs: T[]): T[][] {
  const byKey = new Map(jobs.map((j) => [j.key, j] as const));
  const memo = new Map<string, number>();
  const col = (j: T): number => {
    const known = memo.get(j.key);
    if (known !== undefined) return known;
    memo.set(j.key, 0);
    let c = 0;
    for (const need of j.needs ?? []) {
      const dep = byKey.get(need);
      if (dep) c = Math.max(c, col(dep) + 1);
    }
    memo.set(j.key, c);
    return c;
  };
  const out: T[][] = [];
  for (const j of jobs) (out[col(j)] ??= []).push(j);
  return out.filter((c) => c.length > 0);
}

// The job shown when the user chose none: the first running, else the first failed, else the last with a
// log, else the first.
export function defaultJob<T extends Pick<Job, 'state' | 'log_bytes'>>(jobs: T[]): T | undefined {
  return (
    jobs.find((j) => j.state === 'running') ??
    jobs.find((j) => j.state === 'failed') ??
    [...jobs].reverse().find((j) => j.log_bytes > 0) ??
    jobs[0]
  );
}
