// The scheduler loop: lost agents, advancing active runs, placing queued jobs on this machine, and the texts
// that say why the others still wait. Also where Engine::start spawns both loops.
#include <algorithm>
#include <exception>
#include <iterator>

#include "base/async.hpp"
#include "base/machine.hpp"
#include "engine/engine.hpp"

namespace tarnwell::engine {

namespace {

using store::JobState;
using store::RunState;

bool covers(const std::vector<std::string>& have, const std::vector<std::string>& need) {
    return std::all_of(need.begin(), need.end(),
                       [&](const std::string& l) { return std::find(have.begin(), have.end(), l) != have.end(); });
}

std::string joined_labels(const std::vector<std::string>& labels) {
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += " + ";
        out += labels[i];
    }
    return out;
}

asio::awaitable<void> scheduler_loop(std::shared_ptr<Engine> e, std::chrono::milliseconds tick) {
    for (;;) {
        // A pass that throws (out of memory, a library's exception) is reported, and the loop goes on.
        try {
            e->loops().schedule();
        } catch (...) {
            report_escaped("a scheduler pass", std::current_exception());
        }
        co_await e->loops().wake().wait(std::chrono::steady_clock::now() + tick);
    }
}

asio::awaitable<void> poll_loop(std::shared_ptr<Engine> e) {
    bool first = true;
    for (;;) {
        try {
            co_await e->loops().poll_pass(first);
        } catch (...) {
            report_escaped("a poll pass", std::current_exception());
        }
        first = false;
        auto seconds = std::max<std::uint64_t>(e->settings().poll_seconds, 10);
        co_await e->loops().poke_signal().wait(std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
    }
}

}  // namespace

void Engine::start() {
    auto self = shared_from_this();
    // Posted, never dispatched: called on an io thread (hosting is), a spawn would run the first pass on the
    // spot, and the caller would wait for a pass over every active run before it could go on.
    auto scheduler = runtime_->strand();
    asio::post(scheduler, [self, scheduler] {
        spawn(scheduler, scheduler_loop(self, self->options_.scheduler_tick), "the scheduler loop");
    });
    auto poller = runtime_->strand();
    asio::post(poller, [self, poller] { spawn(poller, poll_loop(self), "the poll loop"); });
}

void Engine::schedule() {
    MutexLock pass(pass_mu_);
    // Before anything is read, so that an end that lands now is seen by the rest of the pass, which moves its
    // run on.
    (void)store_kept_ends();
    const store::RunFilter active{.limit = kActiveRunsPerPass, .active = true};
    auto& runs = pass_runs_;
    store_.runs(active, runs);
    // One read of every active run's jobs serves the whole pass: most runs have nothing to move and most
    // queued jobs already carry their text. Both reads are by run id, so each run's jobs are a slice; a run
    // that became active between them gets none and is read on its own. Whatever moves a job after the read
    // fires the scheduler's wake-up, so a pass that acts on an older picture is followed by another.
    auto& jobs = pass_jobs_;
    store_.active_jobs(kActiveRunsPerPass, jobs);
    if (reap_lost_agents_but_kept(jobs)) store_.active_jobs(kActiveRunsPerPass, jobs);
    bool moved = false;
    auto next = jobs.begin();
    for (const auto& run : runs) {
        while (next != jobs.end() && next->run_id < run.id)
            ++next;
        auto end = next;
        while (end != jobs.end() && end->run_id == run.id)
            ++end;
        moved = advance(run, std::span(next, end)) || moved;
        next = end;
    }
    place_queued(moved ? nullptr : &jobs);
}

bool Engine::reap_lost_agents_but_kept(const std::vector<store::Job>& active) {
    const auto kept = kept_end_ids();
    if (kept.empty()) return reap_lost_agents(active);
    // A job whose end is kept has ended, whatever its row says: its agent going quiet since changes nothing.
    std::vector<store::Job> others;
    std::copy_if(active.begin(), active.end(), std::back_inserter(others),
                 [&](const store::Job& job) { return !std::binary_search(kept.begin(), kept.end(), job.id); });
    return reap_lost_agents(others);
}

std::string Engine::waiting_for_local(std::int64_t slot) {
    auto busy = store_.job(slot);
    return "waiting for " + std::string(kThisMachine) + ": it is running " +
           (busy ? busy->name : std::string("another job"));
}

void Engine::place_queued(const std::vector<store::Job>* seen) {
    const auto labels = settings().labels;
    const auto agent_labels = presence_.online_labels();
    // The text a queued job is to show while `slot` holds this machine, or none when it can start here. The
    // job in the slot is read once for all the jobs that wait for it.
    std::optional<std::int64_t> text_slot;
    std::string local_text;
    auto waiting_text = [&](const store::Job& job, std::optional<std::int64_t> slot) -> std::optional<std::string> {
        if (!covers(labels, job.runs_on)) {
            bool fits = std::any_of(agent_labels.begin(), agent_labels.end(),
                                    [&](const auto& have) { return covers(have, job.runs_on); });
            return "waiting for an agent with " + joined_labels(job.runs_on) +
                   (fits ? ": it is busy" : ": none is connected");
        }
        if (!slot) return std::nullopt;
        if (text_slot != slot) {
            local_text = waiting_for_local(*slot);
            text_slot = slot;
        }
        return local_text;
    };
    if (seen) {
        const auto slot = local_slot();
        bool to_do = std::any_of(seen->begin(), seen->end(), [&](const store::Job& job) {
            if (job.state != JobState::queued) return false;
            auto text = waiting_text(job, slot);
            return !text || job.waiting != *text;
        });
        if (!to_do) return;
    }
    std::optional<std::int64_t> started_here;
    // Only the queued jobs are read here; the run is read only for a job that starts on this machine.
    for (const auto& job : store_.active_jobs(JobState::queued, kActiveRunsPerPass)) {
        // A job this pass gave to this machine keeps the slot taken for the rest of the pass, even when it has
        // already ended: one pass never starts two local jobs.
        auto waiting = waiting_text(job, started_here ? started_here : local_slot());
        if (!waiting) {
            if (auto run = store_.run(job.run_id); run && start_local(*run, job)) started_here = job.id;
            continue;
        }
        // The text read with the job is usually the one to give: then the store is not written at all (a
        // write that changes nothing still takes the database's write lock).
        if (job.waiting != *waiting && store_.set_job_waiting(job.id, *waiting)) changes_.bump();
    }
}

bool Engine::start_local(const store::Run& run, const store::Job& job) {
    // The token exists before the job can be seen running, so a cancel that finds the job running always
    // finds the token too; a token made after the move would leave a gap where the cancel went to the
    // agents' set instead.
    auto cancel = make_cancel_token(job.id);
    if (options_.hooks.before_local_move) options_.hooks.before_local_move(job.id);
    if (!store_.move_job(job.id, {JobState::queued}, JobState::running, std::string_view())) {
        // Someone else moved it: a cancel, or an agent's claim. A cancel that found the claimed job running
        // while this token stood went to the token; it belongs to the agent that runs the job now.
        cancel_tokens_.hand_to_agents(job.id, *cancel);
        return false;
    }
    set_local_slot(job.id);
    store_.set_job_executor(job.id, store::kLocalExecutor);
    if (run.state == RunState::queued) store_.set_run_state(run.id, RunState::running);
    changes_.bump();
    spawn_job_task(run, job, std::move(cancel));
    return true;
}

// ---- the part ----------------------------------------------------------------------------------------

void Loops::start() {
    e_->start();
}

void Loops::schedule() {
    e_->schedule();
}

bool Loops::start_local(const store::Run& run, const store::Job& job) {
    return e_->start_local(run, job);
}

asio::awaitable<void> Loops::poll_pass(bool first) {
    co_await e_->poll_pass(first);
}

asio::awaitable<void> Loops::check_project(config::Project p) {
    co_await e_->check_project(std::move(p));
}

asio::awaitable<Status> Loops::fetch(config::Project p) {
    co_return co_await e_->fetch(std::move(p));
}

void Loops::advance(const store::Run& run) {
    e_->advance(run);
}

bool Loops::advance(const store::Run& run, std::span<const store::Job> seen) {
    return e_->advance(run, seen);
}

void Loops::reap_lost_agents() {
    e_->reap_lost_agents();
}

bool Loops::reap_lost_agents(std::span<const store::Job> active) {
    return e_->reap_lost_agents(active);
}

std::vector<std::vector<std::string>> Loops::online_agent_labels() {
    return e_->online_agent_labels();
}

bool Loops::has_live_pipeline(const config::Project& p) {
    return e_->has_live_pipeline(p);
}

std::set<std::string> Loops::take_poked() {
    return e_->take_poked();
}

git::Mirror Loops::mirror(const config::Project& p) const {
    return e_->mirror(p);
}

void Loops::notice(std::string project, std::string text) {
    e_->notice(std::move(project), std::move(text));
}

Notify& Loops::wake() {
    return e_->wake();
}

Notify& Loops::poke_signal() {
    return e_->poke_signal();
}

}  // namespace tarnwell::engine
