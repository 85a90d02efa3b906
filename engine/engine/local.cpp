// This machine's job: the job task, its preparation and steps (run_local), and the end of every job
// (finish_job), this machine's and agents' alike.
#include <algorithm>
#include <system_error>

#include "artifacts/kept.hpp"
#include "base/async.hpp"
#include "engine/engine.hpp"

namespace tarnwell::engine {

namespace fs = std::filesystem;
using runner::Outcome;
using runner::Report;

namespace {

std::string short_sha(std::string_view sha) {
    return std::string(sha.substr(0, 10));
}

// A local job's pump takes what is queued, up to the channel's own bound on waiting output, with each read's
// output lines joined into one text: each batch is one log write, one store transaction and one log signal,
// which under a flood of short lines would otherwise be most of the pump's work. The lines, their order and
// what the store ends up holding are the same whatever the batch's size.
constexpr std::size_t kLocalBatch = runner::QueueLimits{}.reports;

struct Final {
    store::JobState state;
    std::string_view word;  // the outcome line
};

Final final_of(Outcome o) {
    switch (o) {
        case Outcome::success:
            return {store::JobState::success, "passed"};
        case Outcome::cancelled:
            return {store::JobState::cancelled, "cancelled"};
        case Outcome::timed_out:
            return {store::JobState::failed, "timed out"};
        case Outcome::failed:
            break;
    }
    return {store::JobState::failed, "failed"};
}

// The notice of a job whose end the store refused: its row stays running, with nothing running it, until a
// scheduler pass stores the kept end, and nothing else would say why.
std::string end_not_stored(const store::Run& run, const store::Job& job, const Error& error) {
    return "could not store the end of " + job.name + " in run #" + std::to_string(run.number) + ": " + error.text() +
           "; it is tried again until it is stored";
}

// The text of an escaped exception, for the job's log.
std::string what_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

// ---- the job task ----------------------------------------------------------------------------------

void Engine::spawn_job_task(store::Run run, store::Job job, std::shared_ptr<std::atomic<bool>> cancel) {
    auto self = shared_from_this();
    spawn(
        runtime().strand(),
        [self, run = std::move(run), job = std::move(job), cancel = std::move(cancel)]() -> asio::awaitable<void> {
            co_await self->job_task(run, job, cancel);
        },
        "job task");
}

asio::awaitable<void> Engine::job_task(store::Run run, store::Job job, std::shared_ptr<std::atomic<bool>> cancel) {
    auto self = shared_from_this();  // the engine outlives its job task
    const std::int64_t job_id = job.id;
    Outcome outcome = Outcome::failed;
    std::exception_ptr escaped;
    try {
        outcome = co_await run_local(run, job, cancel);
    } catch (...) {
        escaped = std::current_exception();
    }
    if (escaped) {
        // run_local answers every failure itself; this is the last line of defence, so the job still ends.
        report_escaped("job task", escaped);
        try {
            apply_reports(run.id, job_id, {Report::log(runner::kError, "the job stopped: " + what_of(escaped))});
        } catch (...) {
        }
        outcome = Outcome::failed;
    }
    drop_cancel_token(job_id);
    escaped = nullptr;
    try {
        co_await finish_job(run, job, outcome);
    } catch (...) {
        escaped = std::current_exception();
    }
    if (escaped) {
        report_escaped("finishing a job", escaped);
        // The job must not stay running with this machine's slot free: end it as finish_job would have.
        try {
            close_log(job_id);
            store_end(run, job, final_of(outcome).state, std::nullopt);
            changes_.bump();
        } catch (...) {
        }
    }
    local_slot_.clear_if(job_id);
    wake_.fire();
}

// ---- preparing and running the job -----------------------------------------------------------------

struct LocalJobs::Prepared {
    std::shared_ptr<Engine> engine;
    config::Project project;
    store::Run run;
    store::Job job;
    exec::Work work;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<runner::Sink> sink;
    runner::StepTimes times;
};

// Disk check, checkouts, kept files put back, steps, kept files collected. Failures before the steps are
// sent as the job's problem; the steps' own are the runner's error lines.
asio::awaitable<Outcome> LocalJobs::execute(Prepared& in) {
    Engine& e = *in.engine;
    const exec::Work& w = in.work;
    runner::Sink& sink = *in.sink;
    const fs::path workspace = e.workspace(in.project.id, in.run.pipeline);
    const fs::path script_dir = e.data_dir() / "tmp" / std::to_string(in.job.id);
    const git::Mirror mirror = e.mirror(in.project);

    if (auto free = runner::free_gb(workspace); free && *free < w.min_free_gb) {
        sink.send(Report::problem("only " + std::to_string(*free) + " GB of disk is free; a job needs " +
                                  std::to_string(w.min_free_gb) + " GB"));
        co_return Outcome::failed;
    }
    const auto git_env = exec::git_env(e.captured_env());
    for (const auto& note : w.notes)
        sink.say(note);
    sink.say("checkout " + short_sha(w.sha) + (w.clean ? " (clean)" : "") + " in " + workspace.string());
    if (auto ok = co_await git::checkout(workspace, w.origin, w.sha, git_env, mirror.path, w.clean, e.pool()); !ok) {
        sink.send(Report::problem("checkout failed: " + ok.error().text()));
        co_return Outcome::failed;
    }
    if (w.trusted) {
        const auto& [dir, commit] = *w.trusted;
        sink.say("checkout " + short_sha(commit) + " in " + dir + "/ (the branch whose pipeline runs here)");
        auto ok = co_await git::checkout_inside(workspace, dir, w.origin, commit, git_env, mirror.path, true, e.pool());
        if (!ok) {
            sink.send(Report::problem("checkout of the trusted branch failed: " + ok.error().text()));
            co_return Outcome::failed;
        }
    }
    if (in.cancel->load(std::memory_order_acquire)) {
        sink.error("cancelled");
        co_return Outcome::cancelled;
    }
    for (const auto& use : in.job.spec->uses) {
        const fs::path from = e.artifact_dir(in.run.id, use.job);
        // Named first: base/async.hpp.
        auto put_back = [from, workspace, rule = use.rule, clean = use.clean] {
            return artifacts::restore(from, workspace, rule, clean);
        };
        auto restored = co_await offload(e.pool(), std::move(put_back));
        if (!restored) {
            sink.send(Report::problem(restored.error().text()));
            co_return Outcome::failed;
        }
        sink.say(std::to_string(*restored) + " file(s) of " + use.job + " put back (" + use.rule + ")");
    }
    auto env = exec::environment(e.captured_env(), w, workspace);
    co_return co_await runner::run_steps(e.pool(), workspace, script_dir, w.steps, std::move(env), w.timeout_min,
                                         in.cancel, in.sink, in.times);
}

// The script folder removed, and the job's files kept when every step passed. Never changes the outcome.
asio::awaitable<void> LocalJobs::after_steps(Prepared& in, Outcome outcome) {
    Engine& e = *in.engine;
    auto remove_scripts = [dir = e.data_dir() / "tmp" / std::to_string(in.job.id)] {
        std::error_code ec;
        fs::remove_all(dir, ec);
        return 0;
    };
    co_await offload(e.pool(), std::move(remove_scripts));
    if (outcome != Outcome::success || in.job.spec->artifacts.empty()) co_return;
    auto keep = [from = e.workspace(in.project.id, in.run.pipeline), to = e.artifact_dir(in.run.id, in.job.key),
                 rules = in.job.spec->artifacts,
                 sink = in.sink] { return artifacts::collect(from, to, rules, sink->masker()); };
    auto kept = co_await offload(e.pool(), std::move(keep));
    if (!kept) {
        in.sink->error("artifacts: " + kept.error().text());
        co_return;
    }
    for (auto& why : kept->refused) {
        in.sink->send(Report::warning());
        in.sink->send(Report::log(runner::kWarningOutput, "artifacts: " + std::move(why)));
    }
    in.sink->say(std::to_string(kept->kept.size()) + " artifact(s) kept");
    e.store().add_artifacts(in.job.id, kept->kept);
}

asio::awaitable<Outcome> Engine::run_local(store::Run run, store::Job job, std::shared_ptr<std::atomic<bool>> cancel) {
    auto p = project(run.project);
    if (!p) {
        apply_reports(run.id, job.id, {Report::problem("the project '" + run.project + "' is gone")});
        co_return Outcome::failed;
    }
    auto work = co_await work_for(*p, run, job);
    if (!work) {
        const std::string text = work.error().text();
        apply_reports(run.id, job.id, {Report::problem(text), Report::log(runner::kError, text)});
        co_return Outcome::failed;
    }
    co_await status_to_github(*p, run, job, "pending", "running");

    auto [sink, rx] = runner::Sink::open(work->mask);
    auto self = shared_from_this();
    // The pump's end: it has applied every report and every Sink holder has let go.
    auto pump_done = std::make_shared<Notify>();
    auto pump_ended = std::make_shared<std::atomic<bool>>(false);
    {
        const std::int64_t run_id = run.id, job_id = job.id;
        auto apply = [self, run_id, job_id](std::vector<Report>&& batch) {
            self->apply_reports(run_id, job_id, std::move(batch));
        };
        asio::co_spawn(runtime().strand(), runner::report_pump(std::move(rx), std::move(apply), kLocalBatch, true),
                       [pump_done, pump_ended](std::exception_ptr e) {
                           if (e) report_escaped("report pump", e);
                           pump_ended->store(true, std::memory_order_release);
                           pump_done->fire();
                       });
    }

    LocalJobs::Prepared in{self, *p, run, job, std::move(*work), cancel, sink, options_.step_times};
    Outcome outcome = Outcome::failed;
    std::exception_ptr escaped;
    try {
        outcome = co_await LocalJobs::execute(in);
    } catch (...) {
        escaped = std::current_exception();
    }
    if (escaped) {
        report_escaped("a local job", escaped);
        sink->error("the job stopped: " + what_of(escaped));
        outcome = Outcome::failed;
    }

    try {
        co_await LocalJobs::after_steps(in, outcome);
    } catch (...) {
        report_escaped("a local job's kept files", std::current_exception());
    }

    // The runner has closed every output reader of the steps, so letting go of these holders closes the
    // channel; the pump then applies what is queued and ends.
    in.sink.reset();
    sink.reset();
    while (!pump_ended->load(std::memory_order_acquire)) {
        co_await pump_done->wait(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    co_return outcome;
}

// ---- the end of a job --------------------------------------------------------------------------------

asio::awaitable<void> Engine::finish_job(store::Run run, store::Job job, Outcome outcome) {
    // The problem this end gives the job (it only fills an empty one): written at once, and again with the
    // move, so that an end the store refused and then took later still carries it.
    std::optional<std::string> problem;
    // No work order is made for such a job, so a success can only come from an agent that ran something else.
    if (spec_unreadable(job) && outcome == Outcome::success) {
        apply_reports(run.id, job.id, {Report::problem(std::string(kUnreadableSpec))});
        problem = std::string(kUnreadableSpec);
        outcome = Outcome::failed;
    }
    const Final fin = final_of(outcome);
    if (!problem && outcome == Outcome::timed_out) {
        problem = "stopped after " + std::to_string(job.spec->timeout_min) + " min: it ran longer than its limit";
    } else if (!problem && fin.state == store::JobState::failed) {
        problem = "failed before its first step";
        if (auto now = store_.job(job.id); now && now->step_index && *now->step_index >= 0 &&
                                           static_cast<std::size_t>(*now->step_index) < job.steps.size() &&
                                           !job.steps[static_cast<std::size_t>(*now->step_index)].empty()) {
            problem = "step '" + job.steps[static_cast<std::size_t>(*now->step_index)] + "' failed";
        }
    }
    if (problem) store_.set_job_problem(job.id, *problem);
    apply_reports(run.id, job.id, {Report::log(runner::kRemark, std::string(fin.word))});
    close_log(job.id);
    store_end(run, job, fin.state, std::move(problem));
    changes_.bump();

    auto p = project(run.project);
    auto after = store_.job(job.id);
    if (p && after) {
        std::string state, description;
        switch (outcome) {
            case Outcome::success:
                state = "success";
                description = after->summary.empty() ? "passed" : after->summary;
                break;
            case Outcome::cancelled:
                state = "error";
                description = "cancelled";
                break;
            case Outcome::failed:
            case Outcome::timed_out:
                state = "failure";
                description = after->problem.empty() ? "failed" : after->problem;
                break;
        }
        co_await status_to_github(std::move(*p), run, std::move(*after), std::move(state), std::move(description));
    }
    wake_.fire();
}

// ---- ends the store refused ------------------------------------------------------------------------------

void Engine::store_end(const store::Run& run, const store::Job& job, store::JobState state,
                       std::optional<std::string> problem) {
    // A lost race is an end recorded elsewhere meanwhile (a lost agent's job failed); only a failed write is news.
    const store::JobMove moved = store_.move_job(job.id, {store::JobState::running}, state, std::nullopt, problem);
    if (!moved.failed()) {
        // An end sent again (an agent's finish repeated) that lands settles the one kept before.
        MutexLock lock(kept_ends_mu_);
        kept_ends_.erase(job.id);
        return;
    }
    {
        MutexLock lock(kept_ends_mu_);
        kept_ends_.insert_or_assign(job.id, KeptEnd{run.project, run.number, job.name, state, std::move(problem)});
    }
    store_write_failed(run.project, end_not_stored(run, job, moved.error()));
}

bool Engine::store_kept_ends() {
    std::map<std::int64_t, KeptEnd> ends;
    {
        MutexLock lock(kept_ends_mu_);
        if (kept_ends_.empty()) return false;
        ends = kept_ends_;
    }
    bool landed = false;
    for (const auto& [job_id, end] : ends) {
        const store::JobMove moved =
            store_.move_job(job_id, {store::JobState::running}, end.state, std::nullopt, end.problem);
        if (moved.failed()) continue;  // still refused: said once already, tried again next pass
        {
            MutexLock lock(kept_ends_mu_);
            kept_ends_.erase(job_id);
        }
        if (!moved) continue;  // ended some other way meanwhile
        landed = true;
        notice(end.project,
               "stored the end of " + end.job_name + " in run #" + std::to_string(end.run_number) + " after all");
    }
    return landed;
}

std::vector<std::int64_t> Engine::kept_end_ids() const {
    MutexLock lock(kept_ends_mu_);
    std::vector<std::int64_t> ids;
    ids.reserve(kept_ends_.size());
    for (const auto& [job_id, end] : kept_ends_)
        ids.push_back(job_id);
    return ids;
}

// ---- the part ----------------------------------------------------------------------------------------

asio::awaitable<void> LocalJobs::job_task(store::Run run, store::Job job, std::shared_ptr<std::atomic<bool>> cancel) {
    co_await e_->job_task(std::move(run), std::move(job), std::move(cancel));
}

void LocalJobs::spawn_job_task(store::Run run, store::Job job, std::shared_ptr<std::atomic<bool>> cancel) {
    e_->spawn_job_task(std::move(run), std::move(job), std::move(cancel));
}

asio::awaitable<Outcome> LocalJobs::run_local(store::Run run, store::Job job,
                                              std::shared_ptr<std::atomic<bool>> cancel) {
    co_return co_await e_->run_local(std::move(run), std::move(job), std::move(cancel));
}

asio::awaitable<void> LocalJobs::finish_job(store::Run run, store::Job job, Outcome outcome) {
    co_await e_->finish_job(std::move(run), std::move(job), outcome);
}

asio::awaitable<exec::JobEnv> LocalJobs::job_env(config::Project p, store::Run run, model::JobSpec spec,
                                                 std::map<std::string, RemoteSecret> remote) {
    co_return co_await e_->job_env(std::move(p), std::move(run), std::move(spec), std::move(remote));
}

asio::awaitable<Result<exec::Work>> LocalJobs::work_for(config::Project p, store::Run run, store::Job job) {
    co_return co_await e_->work_for(std::move(p), std::move(run), std::move(job));
}

asio::awaitable<RemoteSecrets> LocalJobs::remote_secrets(config::Project p, std::string pipeline) {
    co_return co_await e_->remote_secrets(std::move(p), std::move(pipeline));
}

asio::awaitable<std::optional<std::string>> LocalJobs::github_token(config::Project p, std::string pipeline) {
    co_return co_await e_->github_token(std::move(p), std::move(pipeline));
}

asio::awaitable<void> LocalJobs::status_to_github(config::Project p, store::Run run, store::Job job, std::string state,
                                                  std::string description) {
    co_await e_->status_to_github(std::move(p), std::move(run), std::move(job), std::move(state),
                                  std::move(description));
}

fs::path LocalJobs::workspace(std::string_view project, std::string_view pipeline) const {
    return e_->workspace(project, pipeline);
}

std::optional<std::int64_t> LocalJobs::local_slot() const {
    return e_->local_slot();
}

void LocalJobs::set_local_slot(std::optional<std::int64_t> job_id) {
    e_->set_local_slot(job_id);
}

std::shared_ptr<std::atomic<bool>> LocalJobs::make_cancel_token(std::int64_t job_id) {
    return e_->make_cancel_token(job_id);
}

void LocalJobs::close_log(std::int64_t job_id) {
    e_->close_log(job_id);
}

bool LocalJobs::log_open(std::int64_t job_id) const {
    return e_->log_open(job_id);
}

}  // namespace tarnwell::engine
