// The engine's loops and this machine's job task as parts of their own: the scheduler and the poll loop, whose
// steps the tests drive one at a time, and the task that prepares, runs and ends a job here. Each holds its
// engine by reference and reaches it as a friend; the work itself is the engine's (scheduler.cpp, poll.cpp,
// local.cpp, work.cpp, jobsecrets.cpp), so the locks are the engine's and stand in the order at the top of
// engine.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/signals.hpp"
#include "config/config.hpp"
#include "engine/types.hpp"
#include "exec/exec.hpp"
#include "git/git.hpp"
#include "model/model.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"

namespace tarnwell::engine {

class Engine;

// This machine's job task (local.cpp): the job's environment and work order, its preparation and steps, and its
// end; and what the task fills in, the local slot, the cancel tokens and the job's open log.
class LocalJobs {
public:
    // The engine owns the part.
    explicit LocalJobs(Engine& e) : e_(&e) {}
    LocalJobs(const LocalJobs&) = delete;
    LocalJobs& operator=(const LocalJobs&) = delete;

    // See the engine's members of the same names.
    asio::awaitable<void> job_task(store::Run run, store::Job job, std::shared_ptr<std::atomic<bool>> cancel);
    void spawn_job_task(store::Run run, store::Job job, std::shared_ptr<std::atomic<bool>> cancel);
    asio::awaitable<runner::Outcome> run_local(store::Run run, store::Job job,
                                               std::shared_ptr<std::atomic<bool>> cancel);
    asio::awaitable<void> finish_job(store::Run run, store::Job job, runner::Outcome outcome);
    asio::awaitable<exec::JobEnv> job_env(config::Project p, store::Run run, model::JobSpec spec,
                                          std::map<std::string, RemoteSecret> remote);
    asio::awaitable<Result<exec::Work>> work_for(config::Project p, store::Run run, store::Job job);
    asio::awaitable<RemoteSecrets> remote_secrets(config::Project p, std::string pipeline);
    asio::awaitable<std::optional<std::string>> github_token(config::Project p, std::string pipeline);
    asio::awaitable<void> status_to_github(config::Project p, store::Run run, store::Job job, std::string state,
                                           std::string description);
    std::filesystem::path workspace(std::string_view project, std::string_view pipeline) const;

    std::optional<std::int64_t> local_slot() const;
    void set_local_slot(std::optional<std::int64_t> job_id);
    std::shared_ptr<std::atomic<bool>> make_cancel_token(std::int64_t job_id);
    void close_log(std::int64_t job_id);
    bool log_open(std::int64_t job_id) const;

private:
    friend class Engine;
    // What run_local hands its preparation and steps (local.cpp).
    struct Prepared;
    // Disk check, checkouts, kept files put back, steps; then the script folder removed and the kept files
    // collected (local.cpp).
    static asio::awaitable<runner::Outcome> execute(Prepared& in);
    static asio::awaitable<void> after_steps(Prepared& in, runner::Outcome outcome);

    Engine* e_;
};

// The scheduler and the poll loop (scheduler.cpp, poll.cpp), started by the host; the tests take their steps
// one at a time and reach the job task through them.
class Loops {
public:
    // The engine owns the part, and the job task beside it.
    Loops(Engine& e, LocalJobs& local) : e_(&e), local_(&local) {}
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;

    // See the engine's members of the same names.
    void start();
    void schedule();
    bool start_local(const store::Run& run, const store::Job& job);
    asio::awaitable<void> poll_pass(bool first);
    asio::awaitable<void> check_project(config::Project p);
    asio::awaitable<Status> fetch(config::Project p);
    void advance(const store::Run& run);
    bool advance(const store::Run& run, std::span<const store::Job> seen);
    void reap_lost_agents();
    bool reap_lost_agents(std::span<const store::Job> active);
    std::vector<std::vector<std::string>> online_agent_labels();
    bool has_live_pipeline(const config::Project& p);
    std::set<std::string> take_poked();
    git::Mirror mirror(const config::Project& p) const;
    void notice(std::string project, std::string text);
    Notify& wake();
    Notify& poke_signal();

    // This machine's job task, which the scheduler starts.
    LocalJobs& local() { return *local_; }

private:
    Engine* e_;
    LocalJobs* local_;
};

}  // namespace tarnwell::engine
