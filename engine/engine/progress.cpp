// Run progress: moving pending jobs on, final run states with the broadcast and pruning, cancels and
// retries.
#include <span>
#include <system_error>

#include "base/async.hpp"
#include "engine/engine.hpp"

namespace tarnwell::engine {

namespace {

using store::JobState;
using store::RunState;

// A need that did not pass: failed, cancelled, or skipped because something went wrong (a job left out
// by the job choice, its events or its paths carries no problem and counts as passed).
bool blocks(const store::Job& need) {
    return need.state == JobState::failed || need.state == JobState::cancelled ||
           (need.state == JobState::skipped && !need.problem.empty());
}

bool passed(const store::Job& need) {
    return need.state == JobState::success || need.state == JobState::skipped;
}

const store::Job* by_key(std::span<const store::Job> jobs, std::string_view key) {
    for (const auto& j : jobs) {
        if (j.key == key) return &j;
    }
    return nullptr;
}

// What a sweep does with one pending job: a need that did not pass skips it (`blocker`), needs that all
// passed queue it (`ready`), anything else leaves it waiting.
struct Step {
    const store::Job* blocker = nullptr;
    bool ready = false;
};

Step next_step(const store::Job& job, std::span<const store::Job> jobs) {
    bool waiting = false;
    for (const auto& key : job.needs) {
        const auto* need = by_key(jobs, key);
        if (!need) continue;  // a need naming no job of the run is ignored
        if (blocks(*need)) return {.blocker = need};
        if (!passed(*need)) waiting = true;
    }
    return {.ready = !waiting};
}

// One sweep over the pending jobs; answers how many moved.
int sweep(store::Store& store, const std::vector<store::Job>& jobs) {
    int moved = 0;
    for (const auto& job : jobs) {
        if (job.state != JobState::pending) continue;
        const Step step = next_step(job, jobs);
        if (step.blocker) {
            // The reason goes with the move: a job skipped without a problem would count as passed.
            const std::string problem = "not started: " + step.blocker->name + " did not pass";
            if (store.move_job(job.id, {JobState::pending}, JobState::skipped, std::nullopt, problem)) ++moved;
        } else if (step.ready) {
            if (store.move_job(job.id, {JobState::pending}, JobState::queued)) ++moved;
        }
    }
    return moved;
}

// True when advancing the run over these jobs would write nothing: no pending job can move, some job is not
// final yet, and the run is not still queued with a job already running.
bool settled(const store::Run& run, std::span<const store::Job> jobs) {
    bool all_final = true, any_running = false;
    for (const auto& job : jobs) {
        all_final = all_final && job.state.is_final();
        any_running = any_running || job.state == JobState::running;
        if (job.state == JobState::pending) {
            const Step step = next_step(job, jobs);
            if (step.blocker || step.ready) return false;
        }
    }
    return !all_final && !(run.state == RunState::queued && any_running);
}

asio::awaitable<void> remove_folders(asio::thread_pool& pool, std::vector<std::filesystem::path> folders) {
    auto remove = [folders = std::move(folders)] {
        for (const auto& folder : folders) {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    };
    co_await offload(pool, std::move(remove));
}

RunState final_state(const std::vector<store::Job>& jobs) {
    bool failed = false, cancelled = false, skipped_with_problem = false;
    for (const auto& j : jobs) {
        failed = failed || j.state == JobState::failed;
        cancelled = cancelled || j.state == JobState::cancelled;
        skipped_with_problem = skipped_with_problem || (j.state == JobState::skipped && !j.problem.empty());
    }
    if (failed) return RunState::failed;
    if (cancelled) return RunState::cancelled;
    if (skipped_with_problem) return RunState::failed;
    return RunState::success;
}

}  // namespace

bool Engine::advance(const store::Run& run, std::span<const store::Job> seen) {
    // Jobs that moved since they were read wake the scheduler again, so skipping a run that looked settled
    // only leaves its move to the next pass, which reads afresh.
    if (!seen.empty() && settled(run, seen)) return false;
    advance(run);
    return true;
}

void Engine::advance(const store::Run& run) {
    int moved = 0;
    std::vector<store::Job> jobs;
    for (;;) {
        jobs = store_.jobs(run.id);
        // Every stored run has jobs, so an empty list is a failed read: acting on it would finish a run
        // that is still going.
        if (jobs.empty()) {
            if (moved > 0) changes_.bump();
            return;
        }
        int n = sweep(store_, jobs);
        if (n == 0) break;
        moved += n;
    }
    // The last sweep moved nothing, so the jobs it read are still the current ones.
    bool all_final = std::all_of(jobs.begin(), jobs.end(), [](const auto& j) { return j.state.is_final(); });
    if (all_final) {
        store_.set_run_state(run.id, final_state(jobs));
        if (auto finished = store_.run(run.id)) finished_.send(std::move(*finished));
        auto keep = settings().keep_runs;
        std::vector<std::filesystem::path> doomed;
        for (auto id : store_.prune(run.project, run.pipeline, keep)) {
            doomed.push_back(data_dir_ / "logs" / std::to_string(id));
            doomed.push_back(data_dir_ / "artifacts" / std::to_string(id));
        }
        // The rows are gone, so nothing reads these folders any more; removing them can take far longer than
        // a scheduler pass may.
        if (!doomed.empty())
            spawn(runtime().strand(), remove_folders(pool(), std::move(doomed)), "removing pruned runs' files");
        changes_.bump();
        return;
    }
    bool any_running =
        std::any_of(jobs.begin(), jobs.end(), [](const auto& j) { return j.state == JobState::running; });
    if (run.state == RunState::queued && any_running) {
        store_.set_run_state(run.id, RunState::running);
        changes_.bump();
        return;
    }
    if (moved > 0) changes_.bump();
}

void Engine::cancel_running(std::int64_t job_id) {
    cancel_tokens_.cancel(job_id);
}

bool Engine::cancel_run(std::int64_t run_id) {
    auto run = store_.run(run_id);
    if (!run || run->state.is_final()) return false;
    auto jobs = store_.jobs(run_id);
    if (options_.hooks.before_cancel_moves) options_.hooks.before_cancel_moves(run_id);
    // Every waiting job moves in one statement, so a cancel cut short never leaves the run part cancelled. A
    // job that a local start or an agent's claim moved to running since the read above is among the running
    // ones it answers, and is stopped where it runs.
    auto cancelled = store_.cancel_jobs(run_id, "cancelled before it started");
    std::vector<std::int64_t> running;
    if (cancelled) {
        running = std::move(*cancelled);
    } else {
        // Nothing retries a cancel, so a failed one would let the jobs start later as if nobody had asked.
        for (const auto& job : jobs) {
            if (job.state != JobState::pending && job.state != JobState::queued) continue;
            store_write_failed(run->project, "could not cancel " + job.name + " in run #" +
                                                 std::to_string(run->number) + ": " + cancelled.error().text());
        }
        for (const auto& job : store_.jobs(run_id)) {
            if (job.state == JobState::running) running.push_back(job.id);
        }
    }
    for (const std::int64_t job_id : running)
        cancel_running(job_id);
    changes_.bump();
    wake_.fire();
    return true;
}

Result<store::Run> Engine::retry_run(std::int64_t run_id) {
    // A cancel meant for a job's last attempt must not stop the next one. Forgotten before the reset, as
    // the job may be started again as soon as the reset is stored; a finished job needs no cancel either
    // way, so forgetting those of a retry that is then refused costs nothing.
    for (const auto& job : store_.jobs(run_id)) {
        if (job.state == JobState::failed || job.state == JobState::cancelled ||
            (job.state == JobState::skipped && !job.problem.empty()))
            forget_agent_cancel(job.id);
    }
    auto retry = store_.retry_run(run_id);
    if (!retry) return fail(std::move(retry.error()).context("could not store the retry"));
    using Retry = store::Store::Retry;
    switch (*retry) {
        case Retry::retried:
            break;
        case Retry::no_run:
            return fail("no run " + std::to_string(run_id));
        case Retry::still_going:
            return fail("the run is still going");
        case Retry::all_passed:
            return fail("every job of this run passed");
    }
    changes_.bump();
    wake_.fire();
    auto after = store_.run(run_id);
    if (!after) return fail("no run " + std::to_string(run_id));
    return std::move(*after);
}

}  // namespace tarnwell::engine
