// The engine object: the one owner of a data directory's store, settings, loaded projects, signals and
// small tables, shared by reference counting between the host, the API, the two loops and job tasks.
//
// Locks (all plain mutexes are held for a few statements and never across a co_await; the fetch locks
// and the signing identity's lock are the only asynchronous ones):
// - settings and loaded projects: reader-writer locks; the settings write lock is held across the save.
// - agent sightings (AgentPresence) before the store: the presence scans hold the sightings across their
//   store reads.
// - cancel tokens before the agent cancel set (AgentPresence's): a cancel, a local start and a fresh token
//   take both.
// - the open job logs (JobLogs) before the store: a batch's write and its store record are one step.
// - the claims' shared scan (claim_scan_mu_) before the store: one read serves every waiting claim.
// - every other table's mutex is a leaf: nothing else is taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/locks.hpp"
#include "base/runtime.hpp"
#include "base/signals.hpp"
#include "base/tools.hpp"
#include "config/config.hpp"
#include "engine/job_logs.hpp"
#include "engine/local_slot.hpp"
#include "engine/loops.hpp"
#include "engine/path_filters.hpp"
#include "engine/presence.hpp"
#include "engine/run_parameters.hpp"
#include "engine/tokens.hpp"
#include "engine/types.hpp"
#include "engine/upload_paths.hpp"
#include "env/env.hpp"
#include "exec/exec.hpp"
#include "git/git.hpp"
#include "github/github.hpp"
#include "infisical/infisical.hpp"
#include "model/model.hpp"
#include "runner/runner.hpp"
#include "secrets/secrets.hpp"
#include "store/store.hpp"

namespace tarnwell::engine {

namespace asio = boost::asio;

// An agent token's turn to wait on a claim: each new claim of the token takes the turn, and the claim that held
// it before sees it has gone (its `turn` signal is bumped). An empty turn never goes.
struct ClaimTurn {
    std::shared_ptr<Watch> turn;
    std::uint64_t mine = 0;
    bool current() const;
};

// Ignores SIGPIPE in the whole process, so that a write to a child that quit before reading all of it (a
// keychain script, a step's input) fails with EPIPE instead of ending the process. Children get the default
// back when they are spawned. Safe to call again.
void ignore_sigpipe();

// The problem of a job whose stored spec does not decode. Such a job reads with the store's shared empty
// spec, and it fails before its first step wherever it would run.
inline constexpr std::string_view kUnreadableSpec = "the job's stored description cannot be read";
inline bool spec_unreadable(const store::Job& job) {
    return job.spec == store::empty_spec();
}

class Engine : public std::enable_shared_from_this<Engine> {
    struct Private {};

public:
    static constexpr std::size_t kNoticesKept = 30;
    static constexpr std::chrono::seconds kAgentWindow = AgentPresence::kWindow;

    // Opens the engine on a data directory, on the given runtime (which must outlive the engine). The
    // first failure is returned and nothing is left running. Blocks for the login environment capture.
    // Ignores SIGPIPE in the whole process first (see ignore_sigpipe).
    //
    // Before it changes anything it takes the data directory's lock, which the engine holds until it goes:
    // while another engine holds it, opening fails with "Tarnwell is already running here" and nothing is
    // touched. Under the lock it makes the data directory private to its owner, ends and fails the jobs a
    // killed engine left running, and removes what such an engine left behind (script folders, the logs and
    // kept files of runs no longer stored).
    static Result<std::shared_ptr<Engine>> open(std::filesystem::path data_dir, Runtime& runtime, Options options = {});

    Engine(Private, std::filesystem::path data_dir, files::Fd lock, store::Store store, config::Settings settings,
           std::shared_ptr<const Loaded> loaded, std::map<std::string, std::string> env, Runtime& runtime,
           Options options);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- the engine object ----------------------------------------------------------------------
    const std::filesystem::path& data_dir() const { return data_dir_; }
    store::Store& store() { return store_; }
    // How the engine was opened (its tools, its claims' wait).
    const Options& options() const { return options_; }
    asio::thread_pool& pool() const { return runtime_->pool(); }

    config::Settings settings() const;
    // Applies the edit under the write lock and saves config.yml. A failed save is returned, but the edit
    // stays in effect in memory.
    Result<config::Settings> update_settings(const std::function<void(config::Settings&)>& edit);

    std::shared_ptr<const Loaded> projects() const;
    // Reads the project files again; empties every pipelines cache, bumps the change sequence, pokes.
    void reload();
    // The project's pipelines (chains' generated ones first, then the static ones). Never fails.
    asio::awaitable<std::vector<model::Pipeline>> pipelines(config::Project p);

    std::vector<Notice> notices() const;
    ProjectStatus project_status(const std::string& project) const;

    void set_live(const std::string& project, const std::string& pipeline, bool live);
    void poke(const std::string& project);

    std::filesystem::path log_path(std::int64_t run_id, std::int64_t job_id) const;
    std::filesystem::path artifact_dir(std::int64_t run_id, std::string_view job_key) const;

    // Signals.
    Watch& changes() { return changes_; }
    Watch& log_signal() { return log_signal_; }
    Broadcast<store::Run>& finished() { return finished_; }

    // ---- tokens ---------------------------------------------------------------------------------
    // The stored token and its text (given out only here). The rules, checked in this order: every label is
    // ASCII letters, digits, - or _; an agent has at least one label and a name (trimmed) no other agent has;
    // the scope is one of the five; the trimmed name is 1 to 60 characters, and an agent's is not "local".
    Result<std::pair<store::Token, std::string>> create_token(std::string_view name, std::string_view scope,
                                                              const std::vector<std::string>& labels);
    // Removes the token; answers whether it was stored. A removal bumps the change sequence: news for the
    // token list, and the end of every wait of a request made with the token.
    bool delete_token(std::int64_t token_id);
    // Records a use of the token, with the tailnet login that made it ("" for none).
    void touch_token(std::int64_t token_id, std::string_view login);
    // Whether the token is still stored (a request's token may be deleted while the request waits).
    bool token_exists(std::int64_t token_id);

    // ---- agents ---------------------------------------------------------------------------------
    void agent_seen(const store::Token& token);
    std::vector<AgentInfo> agents();
    std::optional<std::pair<store::Run, store::Job>> agent_job(const store::Token& token, std::int64_t job_id);
    bool agent_should_cancel(std::int64_t job_id) const;
    std::optional<std::filesystem::path> agent_artifact_path(const store::Run& run, const store::Job& job,
                                                             std::string_view path) const;
    // What an agent's job masks its output with, to judge the paths it uploads to: the job's secret values
    // looked up as for its work order, once per job (an ended job's entry is dropped at a later lookup).
    // A job whose project is gone or whose spec cannot be read masks nothing. Never fails.
    asio::awaitable<std::shared_ptr<const secrets::Masker>> agent_job_masker(store::Run run, store::Job job);
    // Records files an agent's job uploaded as kept, (path, size) each.
    void add_artifacts(std::int64_t job_id, std::span<const std::pair<std::string, std::int64_t>> files);
    // Takes the token's turn to wait on a claim (see ClaimTurn).
    ClaimTurn take_claim_turn(std::int64_t token_id);
    // One scan for a queued job this agent may take (claim.cpp): oldest active run first, jobs in position
    // order; labels must all be among the token's, and a job that takes kept files of earlier jobs stays
    // for this machine. The busy check, the scan and the take are one step per token, so claims of one token
    // at once take one job between them; the jobs it looks at are read once per change sequence value for
    // every claim. The work order is built while the job is still queued, then the job is moved by
    // compare-and-set, so of all claimants and this machine's scheduler exactly one gets it. A job whose
    // work order cannot be built, or whose project is no longer loaded, is failed with its problem and the
    // scan goes on. Nothing when the agent already runs a job, no job fits, the token is gone or `turn`
    // went to a newer claim (checked again before the take). Never fails.
    asio::awaitable<std::optional<exec::Work>> claim(store::Token token, ClaimTurn turn = {});
    // The bundle of the job's commit (and its trusted branch's head, when the branch still resolves) less
    // what the haves already hold, as an open file that no longer has a name (bundle.cpp). Bundles of one
    // job are made one at a time. Errors: "no project", the tmp folder's creation, the git steps'.
    asio::awaitable<Result<files::Fd>> agent_bundle(store::Run run, store::Job job, std::vector<std::string> haves);
    // Ends an agent's job as its agent reports: out of the agent cancel set, then finish_job.
    asio::awaitable<void> finish_agent_job(store::Run run, store::Job job, runner::Outcome outcome);

    // ---- runs -----------------------------------------------------------------------------------
    asio::awaitable<Result<store::Run>> start_run(StartRun req);
    // True when the run existed and was still going (the cancel was started).
    bool cancel_run(std::int64_t run_id);
    Result<store::Run> retry_run(std::int64_t run_id);
    // A new manual run of the same project, pipeline and commit (rerun.cpp): the old run's jobs but those
    // left out of its subset, its parameters, and its pull request when the pull request's head, fetched
    // first, is still that commit. "no run {}" when the run is gone; a failed fetch is passed on.
    asio::awaitable<Result<store::Run>> rerun(std::int64_t run_id);
    // What stop_builds did: how many runs it cancelled, how often it looked at the local slot, and whether
    // the slot was empty at the last look.
    struct Stopped {
        std::size_t cancelled = 0;
        int looks = 0;
        bool slot_empty = false;
    };
    static constexpr std::int64_t kStopRunsLimit = 500;
    static constexpr int kStopLooks = 150;
    static constexpr std::chrono::milliseconds kStopLookEvery{100};
    // Before the process exits (stop_builds.cpp): cancels the oldest active runs (at most kStopRunsLimit)
    // and waits, kStopLooks looks at most, kStopLookEvery apart, for this machine's job to leave the local
    // slot. Never fails; the caller exits whatever the slot shows at the end.
    asio::awaitable<Stopped> stop_builds();

    // Applies a job's reports: log text appended to its log file (one write per call, every line stamped
    // with one time), steps, summaries, problems, labels and warnings recorded in the store. Bumps the log
    // signal when it produced lines and the change sequence once when a step, summary, problem or label
    // came. Never fails: file errors lose this call's lines; a write that fails or stops short is cut back to
    // the last whole line and becomes the job's problem. Takes the open logs' mutex before the store's.
    void apply_reports(std::int64_t run_id, std::int64_t job_id, std::vector<runner::Report> reports);
    // The same for reports gathered already (an agent's body read straight into the batch).
    void apply_batch(std::int64_t run_id, std::int64_t job_id, ReportBatch batch);

    // ---- secrets --------------------------------------------------------------------------------
    // None when no identity file is found.
    asio::awaitable<std::optional<InfisicalStatus>> infisical_status();
    // The project's secrets (secret_names.cpp): one row per name and pipeline, pipelines in their usual order
    // and rows in order of first use, with the jobs that name the secret and where its value would come from
    // (the vault, else the keychain or secrets file lookup's source, else empty). Values are looked up and
    // dropped, never answered. The vault is asked once per pipeline that names a secret and not at all for
    // one that names none; its warning is not reported here. The lookups run on the blocking pool.
    asio::awaitable<std::vector<SecretStatus>> secret_names(config::Project p);
    // Empties the vault's folder cache: the next lookup asks the vault.
    void forget_vault();

    // ---- the parts ------------------------------------------------------------------------------
    // The scheduler and the poll loop (loops.hpp), and through them this machine's job task.
    Loops& loops() { return loops_; }

private:
    friend class Loops;
    friend class LocalJobs;

    // ---- the engine object (for its own modules and parts) ---------------------------------------
    const Tools& tools() const { return options_.tools; }
    const Clock& clock() const { return *options_.clock; }
    Runtime& runtime() const { return *runtime_; }
    asio::any_io_executor executor() const { return runtime_->executor(); }
    const std::map<std::string, std::string>& captured_env() const { return env_; }
    const http::Client& http() const { return http_; }

    std::optional<config::Project> project(std::string_view id) const;

    void notice(std::string project, std::string text);
    // A store write that failed where nothing else would show it (a job left in a state it has already
    // left): the text as a notice of the project, and once on standard error as "tarnwell: <project>: <text>".
    void store_write_failed(std::string project, std::string text);

    bool has_live_pipeline(const config::Project& p);
    // The poked projects, emptied (the poll loop's drain).
    std::set<std::string> take_poked();

    git::Mirror mirror(const config::Project& p) const;
    std::filesystem::path workspace(std::string_view project, std::string_view pipeline) const;

    Notify& wake() { return wake_; }
    Notify& poke_signal() { return poke_; }

    std::vector<std::vector<std::string>> online_agent_labels();
    void reap_lost_agents();
    // The same over the active jobs as read earlier in the pass; answers whether it failed any job.
    bool reap_lost_agents(std::span<const store::Job> active);
    void forget_agent_cancel(std::int64_t job_id);

    // Brings the mirror up to date under the project's fetch lock; records the outcome and notices.
    // With `moved`, a mirror whose refs are the origin's already is left as it is (git::Mirror::fetch).
    asio::awaitable<Status> fetch(config::Project p, git::FetchWhen when = git::FetchWhen::always);

    // Moves pending jobs on and gives a finished run its final state.
    void advance(const store::Run& run);
    // The same, given the run's jobs as read earlier in the pass: a run they show with nothing to do is not read
    // again. With no jobs given it reads them as above. Answers whether it read the run's jobs again (and so may
    // have moved them).
    bool advance(const store::Run& run, std::span<const store::Job> seen);

    // ---- this machine's job (filled by the scheduler and the job task) ---------------------------
    std::optional<std::int64_t> local_slot() const;
    void set_local_slot(std::optional<std::int64_t> job_id);
    // A fresh cancel token for a job started here, replacing any earlier one; it starts set when the job
    // was cancelled between its move to running and this call.
    std::shared_ptr<std::atomic<bool>> make_cancel_token(std::int64_t job_id);
    void drop_cancel_token(std::int64_t job_id);

    // ---- job logs, job secrets, work orders and this machine's job task (LocalJobs) --------------
    // Closes the job's log file, writing nothing (a job that ends without finish_job calls this).
    void close_log(std::int64_t job_id);
    // Whether the job's log file is open (for tests and checks).
    bool log_open(std::int64_t job_id) const;

    // The identity file under the settings, read; none when there is no file.
    Result<std::optional<infisical::Identity>> infisical_identity() const;
    // The pipeline's vault secrets: the shared project's, then the project's own folder (which wins).
    // Never fails: vault trouble becomes the warning.
    asio::awaitable<RemoteSecrets> remote_secrets(config::Project p, std::string pipeline);
    // The project's GitHub token: the named secret (never cached), else gh's token (cached by gh_token_,
    // also when gh has none).
    asio::awaitable<std::optional<std::string>> github_token(config::Project p, std::string pipeline);
    // Posts the job's commit status for a live run of a GitHub project whose job has a status context;
    // a failure becomes a notice of the project.
    asio::awaitable<void> status_to_github(config::Project p, store::Run run, store::Job job, std::string state,
                                           std::string description);

    // The job's own variables and what output is masked with. Never fails. The keychain lookups and the
    // signing identity's run on the blocking pool.
    asio::awaitable<exec::JobEnv> job_env(config::Project p, store::Run run, model::JobSpec spec,
                                          std::map<std::string, RemoteSecret> remote);
    // The work order; fails only when the trusted branch cannot be resolved.
    asio::awaitable<Result<exec::Work>> work_for(config::Project p, store::Run run, store::Job job);

    // Prepares and runs a job on this machine; every failure is reported and becomes the outcome failed.
    asio::awaitable<runner::Outcome> run_local(store::Run run, store::Job job,
                                               std::shared_ptr<std::atomic<bool>> cancel);
    // Ends a job (this machine's or an agent's): problem text, outcome line, log closed, moved out of running
    // (or, when the store refuses the move, the end kept and written again by every scheduler pass until it
    // lands), change sequence, final commit status, wake signal.
    asio::awaitable<void> finish_job(store::Run run, store::Job job, runner::Outcome outcome);
    // The job task: run_local, then always (whatever fails inside) the cancel token dropped, finish_job,
    // the local slot emptied and the wake signal fired. spawn_job_task starts it on a strand of its own;
    // the caller (start_local) has already set the slot and made the token.
    asio::awaitable<void> job_task(store::Run run, store::Job job, std::shared_ptr<std::atomic<bool>> cancel);
    void spawn_job_task(store::Run run, store::Job job, std::shared_ptr<std::atomic<bool>> cancel);
    // ---- end of job logs, job secrets, work orders and this machine's job task ------------------

    // ---- the loops: the scheduler and the poll loop (scheduler.cpp, poll.cpp; Loops) -------------
    // Spawns the scheduler loop and the poll loop, each on a strand of its own and holding its own
    // reference to the engine; they run for the life of the runtime. Called once, by the host.
    void start();
    // One scheduler pass: the ends the store refused written again, lost agents' jobs failed, active runs
    // advanced, queued jobs placed on this machine or given their waiting text. Never fails.
    void schedule();
    // Gives a queued job of the run to this machine: running, the local slot, the executor, the cancel
    // token (made before the move, so no cancel misses it), the job task. Nothing when the job did
    // not move (cancelled or claimed meanwhile).
    // Answers whether the job was moved to running here (false when someone else moved it first).
    bool start_local(const store::Run& run, const store::Job& job);
    // One poll pass: the poked projects taken, then every project checked in loaded order when `first`,
    // else only those with a live pipeline or a poke. Never fails.
    asio::awaitable<void> poll_pass(bool first);
    // One project's step of the poll loop: fetch, pushes, pull requests and closed pull requests of its
    // live pipelines, then the change sequence bumped. Failures become notices of the project.
    asio::awaitable<void> check_project(config::Project p);
    // check_project's three parts for one live pipeline; `seen` is the pipeline's seen heads as the check
    // began. Pushes: a run when the branch head moved. Open pull requests (`kept`: the trusted ones the
    // pipeline takes): a run for each new head. Closed ones: their seen heads forgotten, and a run of the
    // chain's `prune` pipeline for each when there is one.
    asio::awaitable<void> check_pushes(config::Project p, model::Pipeline pipeline, git::Mirror m,
                                       std::map<std::string, std::string> seen);
    asio::awaitable<void> check_open_pulls(config::Project p, model::Pipeline pipeline,
                                           std::vector<github::PullRequest> kept,
                                           std::map<std::string, std::string> seen, bool first_listing);
    asio::awaitable<void> check_closed_pulls(config::Project p, model::Pipeline pipeline,
                                             std::vector<github::PullRequest> kept,
                                             std::map<std::string, std::string> seen, bool first_listing,
                                             std::optional<std::string> prune);
    // ---- end of the loops ------------------------------------------------------------------------

    // Stops a running job where it runs: its cancel token when it runs here, else the agent cancel set.
    void cancel_running(std::int64_t job_id);
    std::optional<std::uint64_t> generation_of(const config::Project& p) const;
    void store_cache(const std::string& project, std::string key, const std::vector<model::Pipeline>& list);

    std::filesystem::path data_dir_;
    // The data directory's lock (tarnwell.lock), held for the engine's life: one engine per data directory.
    files::Fd lock_;
    store::Store store_;

    mutable SharedMutex settings_mu_;
    config::Settings settings_ TW_GUARDED_BY(settings_mu_);

    std::map<std::string, std::string> env_;  // never changed after open

    mutable SharedMutex loaded_mu_;
    std::shared_ptr<const Loaded> loaded_ TW_GUARDED_BY(loaded_mu_);

    Watch changes_{1};
    Watch log_signal_{0};
    Notify wake_;
    Notify poke_;

    mutable Mutex poked_mu_;
    std::set<std::string> poked_ TW_GUARDED_BY(poked_mu_);

    // How many active runs, oldest first, one scheduler pass looks at.
    static constexpr std::int64_t kActiveRunsPerPass = 500;
    // One scheduler pass at a time (the loop's, or a caller's of its own). The active runs and their jobs a
    // pass reads are kept in lists from pass to pass: with many runs they are large blocks, and allocating and
    // freeing them anew each time makes the allocator hand its pages back and fault them in again.
    Mutex pass_mu_;  // taken before the store's
    std::vector<store::Run> pass_runs_ TW_GUARDED_BY(pass_mu_);
    std::vector<store::Job> pass_jobs_ TW_GUARDED_BY(pass_mu_);
    // The pass's last part: queued jobs started here or given their waiting text. `seen` is the pass's read of
    // the active jobs when nothing has moved them since; when it shows nothing to start and no text to change,
    // the queued jobs are not read again.
    void place_queued(const std::vector<store::Job>* seen);
    // What a queued job for this machine waits for while the job `slot` holds it.
    std::string waiting_for_local(std::int64_t slot);

    // ---- ends the store refused (local.cpp) ----
    // The end of a job (this machine's or an agent's) that the store would not take, a full disk say: its
    // row still says running, so nothing else would ever end it. Kept here by job id and written again at
    // the start of every scheduler pass until it lands; a restart loses it, and the job is then failed as
    // interrupted.
    struct KeptEnd {
        std::string project;
        std::int64_t run_number = 0;
        std::string job_name;
        store::JobState state = store::JobState::failed;
        std::optional<std::string> problem;  // fills an empty problem
    };
    mutable Mutex kept_ends_mu_;
    std::map<std::int64_t, KeptEnd> kept_ends_ TW_GUARDED_BY(kept_ends_mu_);
    // Moves the running job to `state`, with `problem` when it has none; an end the store refuses is kept,
    // with a notice. A lost race (the job ended elsewhere meanwhile) is left as it is.
    void store_end(const store::Run& run, const store::Job& job, store::JobState state,
                   std::optional<std::string> problem);
    // Writes the kept ends again, each landed one with a notice; answers whether any landed.
    bool store_kept_ends();
    // The ids of the jobs whose end is kept, ascending.
    std::vector<std::int64_t> kept_end_ids() const;
    // reap_lost_agents over the active jobs less those whose end is kept.
    bool reap_lost_agents_but_kept(const std::vector<store::Job>& active);

    mutable Mutex status_mu_;
    std::map<std::string, ProjectStatus> status_ TW_GUARDED_BY(status_mu_);

    AsyncMutexMap fetch_locks_;
    // One per job id: two bundles of one job would share its refs and its file name.
    AsyncMutexMap bundle_locks_;

    // ---- agent claims (claim.cpp) ----------------------------------------------------------------
    // One per agent token id, held from a claim's busy check to its take.
    AsyncMutexMap claim_locks_;
    // The active runs' queued jobs and the running jobs' executors, as read at (or after) change sequence value
    // `seq`: shared by every claim that scans at that value.
    struct ClaimScan {
        std::uint64_t seq = 0;
        std::vector<store::Job> queued;
        std::set<std::string> busy;
    };
    // The newest read, or a new one when it is older than `seq`. Holds claim_scan_mu_ across the store reads.
    // It relies on what every job move does anyway, a bump after it: a move not followed by one would stay
    // unseen by claims until the next bump.
    std::shared_ptr<const ClaimScan> claim_scan(std::uint64_t seq);
    Mutex claim_scan_mu_;  // taken before the store's
    std::shared_ptr<const ClaimScan> claim_scan_ TW_GUARDED_BY(claim_scan_mu_);
    // Each agent token's turn signal (see ClaimTurn); entries stay, one per agent token that ever claimed.
    Mutex claim_turns_mu_;
    std::map<std::int64_t, std::shared_ptr<Watch>> claim_turns_ TW_GUARDED_BY(claim_turns_mu_);

    mutable Mutex notices_mu_;
    std::deque<Notice> notices_ TW_GUARDED_BY(notices_mu_);  // newest at the front

    Broadcast<store::Run> finished_{Broadcast<store::Run>::kKept};

    // ---- job secrets, work orders (jobsecrets.cpp, work.cpp) -------------------------------------
    // The maskers of agents' jobs by job id (agent_job_masker); job_maskers_mu_ is a leaf.
    Mutex job_maskers_mu_;
    std::map<std::int64_t, std::shared_ptr<const secrets::Masker>> job_maskers_ TW_GUARDED_BY(job_maskers_mu_);
    // ---- end of job secrets, work orders ---------------------------------------------------------

    Runtime* runtime_;
    Options options_;
    http::Client http_;
    std::unique_ptr<infisical::Infisical> infisical_;
    // gh's token (jobsecrets.cpp) and the signing identity (work.cpp), each kept a while. Declared after
    // runtime_ and options_, whose executor, clock and tools they take.
    github::GhTokenCache gh_token_{*options_.clock};
    secrets::SigningCache signing_{runtime_->executor(), *options_.clock, options_.tools};

    // The parts, each with its own mutexes (see the lock order at the top). Declared after store_ and
    // options_, which they hold by reference; the job task and the loops hold the engine itself and have no
    // lock of their own.
    AgentPresence presence_{store_, *options_.clock};
    CancelTokens cancel_tokens_{presence_};
    LocalSlot local_slot_;
    JobLogs logs_{store_};
    LocalJobs local_{*this};
    Loops loops_{*this, local_};
};

}  // namespace tarnwell::engine
