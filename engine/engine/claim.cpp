// An agent's claim: one scan of the queued jobs for one this agent may take, ending in a compare-and-set
// move that decides between every claimant and this machine's scheduler.
#include <algorithm>

#include "engine/engine.hpp"

namespace tarnwell::engine {

namespace {

using store::JobState;
using store::RunState;

constexpr std::int64_t kActiveRuns = 500;

bool fits(const std::vector<std::string>& have, const std::vector<std::string>& need) {
    return std::all_of(need.begin(), need.end(),
                       [&](const std::string& l) { return std::find(have.begin(), have.end(), l) != have.end(); });
}

}  // namespace

asio::awaitable<std::optional<exec::Work>> Engine::claim(store::Token token) {
    const auto labels = split_labels(token.labels);
    for (const auto& a : agents()) {
        if (a.token_id == token.id && a.job_id) co_return std::nullopt;
    }
    // Up to a candidate the scan is store reads only: it runs again at every bump while agents wait.
    const store::RunFilter active{.limit = kActiveRuns, .active = true};
    for (const auto& run : store_.runs(active)) {
        for (const auto& job : store_.jobs(run.id)) {
            if (job.state != JobState::queued || !fits(labels, job.runs_on)) continue;
            // Kept files of earlier jobs are on this machine only.
            if (!job.spec->uses.empty()) continue;
            auto p = project(run.project);
            if (!p) {
                // As a local start would end it; left queued it would hold up nobody but wait forever.
                if (store_.move_job(job.id, {JobState::queued}, JobState::failed)) {
                    store_.set_job_problem(job.id, "the project '" + run.project + "' is gone");
                    changes_.bump();
                }
                continue;
            }
            auto work = co_await work_for(*p, run, job);
            if (!work) {
                if (store_.move_job(job.id, {JobState::queued}, JobState::failed)) {
                    store_.set_job_problem(job.id, work.error().text());
                    changes_.bump();
                }
                continue;
            }
            // Cancelled, or taken by another agent or this machine while the work order was built.
            if (!store_.move_job(job.id, {JobState::queued}, JobState::running, std::string_view())) continue;
            store_.set_job_executor(job.id, token.name);
            if (run.state == RunState::queued) store_.set_run_state(run.id, RunState::running);
            changes_.bump();
            co_await status_to_github(*p, run, job, "pending", "running");
            co_return std::move(*work);
        }
    }
    co_return std::nullopt;
}

}  // namespace tarnwell::engine
