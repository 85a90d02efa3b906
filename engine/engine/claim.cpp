// An agent's claim: the token's busy check, a scan of the queued jobs for one this agent may take, and the
// compare-and-set move that decides between every claimant and this machine's scheduler, as one step per
// token. Every claim waiting on one value of the change sequence shares one read of the jobs.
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

bool ClaimTurn::current() const {
    return !turn || turn->value() == mine;
}

ClaimTurn Engine::take_claim_turn(std::int64_t token_id) {
    std::shared_ptr<Watch> turn;
    {
        MutexLock lock(claim_turns_mu_);
        auto& slot = claim_turns_[token_id];
        if (!slot) slot = std::make_shared<Watch>(0);
        turn = slot;
    }
    // The bump wakes the claim that held the turn until now.
    const auto mine = turn->bump();
    return ClaimTurn{std::move(turn), mine};
}

bool Engine::token_exists(std::int64_t token_id) {
    return store_.token(token_id).has_value();
}

std::shared_ptr<const Engine::ClaimScan> Engine::claim_scan(std::uint64_t seq) {
    MutexLock lock(claim_scan_mu_);
    // A read made at a later value holds every change up to this one.
    if (claim_scan_ && claim_scan_->seq >= seq) return claim_scan_;
    auto scan = std::make_shared<ClaimScan>();
    scan->seq = seq;
    scan->queued = store_.active_jobs(JobState::queued, kActiveRuns);
    for (const auto& job : store_.active_jobs(JobState::running, kActiveRuns))
        scan->busy.insert(job.executor);
    claim_scan_ = scan;
    return scan;
}

asio::awaitable<std::optional<exec::Work>> Engine::claim(store::Token token, ClaimTurn turn) {
    const auto labels = split_labels(token.labels);
    const std::string key = std::to_string(token.id);
    auto guard = co_await claim_locks_.lock(key);
    if (!turn.current() || !token_exists(token.id)) co_return std::nullopt;
    // The value is read under the token's lock: an earlier claim of this token bumped it after its take, so the
    // scan below shows that take, and the busy check sees the job it took.
    auto scan = claim_scan(changes_.value());
    if (scan->busy.contains(token.name)) co_return std::nullopt;
    for (const auto& job : scan->queued) {
        if (!fits(labels, job.runs_on)) continue;
        // Kept files of earlier jobs are on this machine only.
        if (!job.spec->uses.empty()) continue;
        auto run = store_.run(job.run_id);
        if (!run) continue;
        auto p = project(run->project);
        if (!p) {
            // As a local start would end it; left queued it would hold up nobody but wait forever.
            if (store_.move_job(job.id, {JobState::queued}, JobState::failed)) {
                store_.set_job_problem(job.id, "the project '" + run->project + "' is gone");
                changes_.bump();
            }
            continue;
        }
        auto work = co_await work_for(*p, *run, job);
        if (!work) {
            if (store_.move_job(job.id, {JobState::queued}, JobState::failed)) {
                store_.set_job_problem(job.id, work.error().text());
                changes_.bump();
            }
            continue;
        }
        // The token deleted, or a newer claim of it come in, while the work order was built: its secrets go to
        // nobody.
        if (!turn.current() || !token_exists(token.id)) co_return std::nullopt;
        // Cancelled, or taken by another agent or this machine while the work order was built.
        if (!store_.move_job(job.id, {JobState::queued}, JobState::running, std::string_view())) continue;
        store_.set_job_executor(job.id, token.name);
        if (run->state == RunState::queued) store_.set_run_state(run->id, RunState::running);
        changes_.bump();
        // The take is done and known: the token's next claim need not wait for GitHub.
        guard = {};
        co_await status_to_github(*p, *run, job, "pending", "running");
        co_return std::move(*work);
    }
    co_return std::nullopt;
}

}  // namespace tarnwell::engine
