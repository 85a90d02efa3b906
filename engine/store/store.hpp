// The engine's database: runs and their jobs, kept files, access tokens, live pipelines and the heads the
// poll loop has seen, in one SQLite file ("tarnwell.db" in the data directory).
//
// Writes go through one connection behind one mutex: every writing method takes the mutex for its whole
// duration and commits before it returns, so no two writes interleave and nothing is held across an await.
// Reads go through a small pool of query-only connections, each behind a mutex of its own: in WAL mode they
// see every write committed before they began and neither wait for the writer nor make it wait, so a read
// answers what a read under the writer's mutex would have answered at some moment during the call. The
// tokens are kept in memory beside their rows (read at open, changed with every create and delete), so a
// token read takes neither; their last-use stamps are kept there too and written back at most once a second
// and when the store closes. Callers run store calls on their own task, between suspensions.
//
// Error policy, per method as listed:
// - `open`, `create_run`, `cancel_jobs`, `retry_run`, `create_token` and `recover` answer a result whose error
//   carries SQLite's message.
// - `move_job` answers a `JobMove`, which tells a move, a lost race and a failed statement (with SQLite's
//   message) apart.
// - `reset_job`, `set_job_waiting` and `delete_token` answer whether a row changed; a failed statement
//   answers false.
// - Readers of one row answer none when no row matches and when the statement fails; `is_live` answers
//   false on failure.
// - Readers of lists answer an empty list when the statement fails and leave out rows that cannot be read
//   (a column missing or of the wrong type).
// - Every other setter ignores failures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/records.hpp"

namespace tarnwell::store {

// What one compare-and-set move of a job did. Only a move converts to true, so `if (move_job(...))` reads
// "this call won"; a failed statement also converts to false, and a caller that must not let it pass for a
// lost race asks `failed()`. Not to be dropped: a failed move leaves the job where it was.
class [[nodiscard]] JobMove {
public:
    static JobMove moved() { return JobMove(true); }
    static JobMove lost() { return JobMove(false); }
    static JobMove failed(Error e) { return JobMove(std::unexpected(std::move(e))); }

    explicit operator bool() const { return answer_ && *answer_; }
    // The statement failed: the job's row is as it was, and nobody is known to have moved it.
    bool failed() const { return !answer_; }
    // SQLite's message; only when failed().
    const Error& error() const { return answer_.error(); }

private:
    explicit JobMove(Result<bool> answer) : answer_(std::move(answer)) {}
    Result<bool> answer_;
};

class Store {
public:
    // Opens or creates the database at `path`, creating its folder first. The database and SQLite's files
    // beside it are for the owner alone (0600; an older file is tightened), since it holds tokens. Sets WAL, foreign
    // keys on and synchronous=NORMAL, and creates the schema where missing (existing tables and rows are kept). A file
    // that cannot be opened fails with "opening <path>: <SQLite's message>".
    static Result<Store> open(const std::filesystem::path& path);

    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    ~Store();

    // ---- runs and jobs ----

    // Stores the run (state queued, the next number of its pipeline, created now) with its jobs in one
    // transaction: either the run and all its jobs exist afterwards, or nothing does. A job created in a
    // final state (skipped) gets `finished_at` = the run's `created_at`.
    Result<Run> create_run(const NewRun& run, const std::vector<NewJob>& jobs);
    std::optional<Run> run(std::int64_t id);
    // Newest first, paging backwards with `before`; with `active`, only queued and running runs, oldest first.
    std::vector<Run> runs(const RunFilter& filter);
    // The same into `into`, over the records it already holds (see `active_jobs` below).
    void runs(const RunFilter& filter, std::vector<Run>& into);
    // The newest run of every (project, pipeline) that has runs, in no particular order.
    std::vector<Run> latest_runs();
    // Deletes the pipeline's finished runs beyond the newest `keep` finished ones (active runs are never
    // deleted and do not count), with their jobs and kept-file rows. Answers the ids of the runs actually
    // deleted, newest first, so the caller removes only the logs and kept files of runs that are gone.
    std::vector<std::int64_t> prune(std::string_view project, std::string_view pipeline, std::uint32_t keep);
    // queued keeps both times; running stamps `started_at` only the first time; a final state stamps
    // `finished_at` every time.
    void set_run_state(std::int64_t run_id, RunState state);
    void set_run_label(std::int64_t run_id, std::string_view label);

    std::optional<Job> job(std::int64_t id);
    // In position order.
    std::vector<Job> jobs(std::int64_t run_id);
    // The jobs in `state` of the `runs` oldest active (queued or running) runs, by run, then position: what
    // `runs` with `active` and `jobs` of each would answer, filtered, in one read.
    std::vector<Job> active_jobs(JobState state, std::int64_t runs);
    // Every job of the `runs` oldest active runs, by run, then position, in one read, into `into` (what it
    // held is replaced). Each row is written over a record already there, so a list kept from one call to
    // the next keeps its texts' room, and a caller that reads many rows often does not allocate and free
    // them each time.
    void active_jobs(std::int64_t runs, std::vector<Job>& into);

    // The compare-and-set that arbitrates every job move: moves the job to `to` only while its state is one
    // of `from`, and answers whether it did. Whoever's move answers true won; every other caller must act
    // as if nothing happened. A move to running stamps `started_at`, one to a final state `finished_at`;
    // every move except one to queued empties `waiting`; `summary` replaces the summary when given;
    // `problem` fills an empty problem when given (the first problem wins, as with `set_job_problem`). One
    // statement: the move and its texts land together or not at all.
    // An empty `from` answers lost; a statement that cannot be prepared or run answers failed.
    JobMove move_job(std::int64_t job_id, std::span<const JobState> from, JobState to,
                     std::optional<std::string_view> summary = std::nullopt,
                     std::optional<std::string_view> problem = std::nullopt);
    JobMove move_job(std::int64_t job_id, std::initializer_list<JobState> from, JobState to,
                     std::optional<std::string_view> summary = std::nullopt,
                     std::optional<std::string_view> problem = std::nullopt) {
        return move_job(job_id, std::span<const JobState>(from.begin(), from.size()), to, summary, problem);
    }
    // A run's cancel, in one statement: every pending or queued job of the run moved to cancelled with
    // `summary`, as `move_job` would move it. Answers the ids of the run's running jobs after it, in position
    // order (a job that was started before it is among them, and one started after finds itself cancelled),
    // or the error of a failed statement, when no job moved.
    Result<std::vector<std::int64_t>> cancel_jobs(std::int64_t run_id, std::string_view summary);
    // What `retry_run` did.
    enum class Retry { retried, no_run, still_going, all_passed };
    // The retry of a finished run, in one transaction: every failed, cancelled, or skipped-with-a-problem job
    // reset as `reset_job` resets it, then the run queued again. A run that is gone or still going, or whose
    // every job passed (none to reset and none still waiting), answers so and changes nothing; a failed
    // statement answers its error and changes nothing either.
    Result<Retry> retry_run(std::int64_t run_id);
    // The retry reset: deletes the job's kept-file rows whatever its state, then moves a failed, cancelled
    // or skipped job back to pending with its summary, problem, warnings, executor, waiting, step and times
    // cleared (`log_bytes` stays). Answers whether the job row changed.
    bool reset_job(std::int64_t job_id);
    // At start: every running job becomes failed, finished now, with the problem "interrupted: the engine
    // stopped while this job was running" unless it already has one. Answers how many jobs changed.
    Result<std::int64_t> recover();
    // The ids of the jobs in running state, in id order: at start, the jobs `recover` is about to fail.
    std::vector<std::int64_t> running_job_ids();
    // The ids of every stored run; none when they cannot all be read, so that nothing is taken for gone.
    std::optional<std::set<std::int64_t>> run_ids();

    void set_job_step(std::int64_t job_id, std::int64_t step_index);
    void set_job_summary(std::int64_t job_id, std::string_view summary);
    // Only fills an empty problem: the first problem reported wins.
    void set_job_problem(std::int64_t job_id, std::string_view problem);
    // Changes the text only when it differs; answers whether it did.
    bool set_job_waiting(std::int64_t job_id, std::string_view waiting);
    void set_job_executor(std::int64_t job_id, std::string_view executor);
    void set_job_log_bytes(std::int64_t job_id, std::int64_t length);
    void add_job_warning(std::int64_t job_id);

    // What one batch of a job's reports changes, written in one transaction (one commit per batch, not one
    // per report). Each field as its own setter above would write it; database errors are ignored.
    struct ReportUpdate {
        std::optional<std::int64_t> step;
        std::optional<std::string> summary;
        std::optional<std::string> problem;  // only fills an empty problem
        std::optional<std::string> label;    // the run's label
        std::int64_t warnings = 0;           // added to the job's count
        std::optional<std::int64_t> log_bytes;
    };
    void record_reports(std::int64_t run_id, std::int64_t job_id, const ReportUpdate& update);

    // ---- kept files ----

    // Inserts one row per (path, size) in list order, all in one transaction; a failing row does not stop
    // the others.
    void add_artifacts(std::int64_t job_id, std::span<const std::pair<std::string, std::int64_t>> files);
    std::optional<Artifact> artifact(std::int64_t id);
    // The kept files of a run's jobs, by job position, then path.
    std::vector<Artifact> artifacts(std::int64_t run_id);

    // ---- access tokens ----

    // Fails with SQLite's message when the hash is already stored.
    Result<Token> create_token(std::string_view name, std::string_view scope, std::string_view labels,
                               std::string_view hash);
    std::optional<Token> token_by_hash(std::string_view hash);
    std::optional<Token> token(std::int64_t id);
    // Stamps `last_used_at` now; an empty `user` keeps the previous `last_used_by`. Every token read answers
    // the stamp at once; its row gets it within about a second, or when the store closes.
    void touch_token(std::int64_t id, std::string_view user);
    // By id.
    std::vector<Token> tokens();
    bool delete_token(std::int64_t id);
    void delete_tokens_named(std::string_view scope, std::string_view name);

    // ---- live pipelines and seen heads ----

    // Switching off also forgets every seen head of the pipeline, so switching on again starts afresh.
    void set_live(std::string_view project, std::string_view pipeline, bool live);
    bool is_live(std::string_view project, std::string_view pipeline);
    // Ref to the commit last seen there.
    std::map<std::string, std::string> seen(std::string_view project, std::string_view pipeline);
    void set_seen(std::string_view project, std::string_view pipeline, std::string_view ref, std::string_view sha);
    void forget_seen(std::string_view project, std::string_view pipeline, std::string_view ref);

    struct State;  // the connection, its mutex and caches (store.cpp)

private:
    explicit Store(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tarnwell::store
