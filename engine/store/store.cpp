/*
 * Opens the database and carries out the operations on runs and jobs. Writes lock the store's
 * mutex and use the writer's connection; plain reads go through `State::read`, which picks a
 * reader connection and its spec cache. Changes that must stand or fall together run in a
 * transaction, and a return before its commit leaves them unapplied. Job states move by updates
 * that name the states they may start from, so the changed row count tells whether the move took
 * place. Opening sets up the file, the schema and the token table before the stamp writer's thread
 * starts.
 */
#include "store/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/files.hpp"
#include "store/state.hpp"

namespace tarnwell::store {

namespace {

// The first column of every row of `stmt`, an id each; the first failing step or read is the answer.
Result<std::vector<std::int64_t>> read_ids(sql::Stmt& stmt) {
    // Ids gathered before a failure are thrown away, so a caller never takes a partial list for
    // the whole.
    std::vector<std::int64_t> ids;
    for (;;) {
        auto more = stmt.step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return ids;
        auto id = stmt.int64(0);
        if (!id) return std::unexpected(std::move(id.error()));
        ids.push_back(*id);
    }
}

// Runs at every open, and `IF NOT EXISTS` makes it leave existing tables as they are; a column
// added here does not reach a database that already has the table. AUTOINCREMENT keeps the id of a
// deleted row from being given out again. SQLite uses the partial index `runs_active` only for
// queries whose condition implies its own, so those queries spell the state list the same way.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project TEXT NOT NULL,
    pipeline TEXT NOT NULL,
    number INTEGER NOT NULL,
    event TEXT NOT NULL,
    branch TEXT NOT NULL,
    pr INTEGER,
    sha TEXT NOT NULL,
    message TEXT NOT NULL,
    author TEXT NOT NULL,
    state TEXT NOT NULL,
    label TEXT,
    note TEXT NOT NULL,
    live INTEGER NOT NULL,
    params TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    started_at INTEGER,
    finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS runs_by_pipeline ON runs (project, pipeline, id);
-- The active runs in id order: every scheduler pass and claim scan starts from them, and without it each would
-- read every run ever kept to find the few still going.
CREATE INDEX IF NOT EXISTS runs_active ON runs (id) WHERE state IN ('queued', 'running');
CREATE TABLE IF NOT EXISTS jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id INTEGER NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    name TEXT NOT NULL,
    position INTEGER NOT NULL,
    state TEXT NOT NULL,
    spec TEXT NOT NULL,
    step_index INTEGER,
    summary TEXT NOT NULL DEFAULT '',
    problem TEXT NOT NULL DEFAULT '',
    warnings INTEGER NOT NULL DEFAULT 0,
    executor TEXT NOT NULL DEFAULT '',
    waiting TEXT NOT NULL DEFAULT '',
    log_bytes INTEGER NOT NULL DEFAULT 0,
    started_at INTEGER,
    finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS jobs_by_run ON jobs (run_id, position);
CREATE TABLE IF NOT EXISTS artifacts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    size INTEGER NOT NULL
);
-- Without it the cascade of every job delete, reset_job and the artifact listing scan the whole table.
CREATE INDEX IF NOT EXISTS artifacts_by_job ON artifacts (job_id);
CREATE TABLE IF NOT EXISTS tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    scope TEXT NOT NULL,
    labels TEXT NOT NULL DEFAULT '',
    hash TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL,
    last_used_at INTEGER,
    last_used_by TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS live (
    project TEXT NOT NULL,
    pipeline TEXT NOT NULL,
    PRIMARY KEY (project, pipeline)
);
CREATE TABLE IF NOT EXISTS seen (
    project TEXT NOT NULL,
    pipeline TEXT NOT NULL,
    ref TEXT NOT NULL,
    sha TEXT NOT NULL,
    PRIMARY KEY (project, pipeline, ref)
);
)sql";

constexpr const char* kRunById = "SELECT * FROM runs WHERE id = ?1";

// The number of runs a list reads: the filter's limit, or 50 when it gives none.
std::int64_t run_limit(const RunFilter& filter) {
    return filter.limit > 0 ? filter.limit : 50;
}

// Works on the connection it is given, so `create_run` can read back a row that is not committed
// yet and that no reader connection would see. Here a missing row is an error, unlike in
// `Store::run`.
Result<Run> read_run(sql::Db& db, std::int64_t id) {
    auto stmt = db.prepare(kRunById);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, id);
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return fail("run " + std::to_string(id) + " is not stored");
    return run_from(*stmt, RunColumns(sql::Columns(*stmt)));
}

}  // namespace

Store::State::~State() {
    {
        // The flag is set under `stamp_mu` so that the writer's thread cannot miss it between
        // testing the flag and going to sleep.
        std::lock_guard lock(stamp_mu);
        stopping = true;
    }
    stamp_cv.notify_all();
    // There is no thread to join when `open` failed while loading the tokens, since the state is
    // then destroyed before the thread starts.
    if (stamp_writer.joinable()) stamp_writer.join();
    // Runs after the join, so nothing else is writing stamps, and before the members are
    // destroyed, so the connection is still open.
    write_stamps();
}

// The caller holds `r.mu`, which guards `r.db` and stands in for the SQLite mutexes switched off
// by NOMUTEX.
sql::Db* Store::State::reader_db(ReadConnection& r) {
    if (r.db) return &*r.db;
    // Opened again at the next read when it fails (descriptors may be short for a moment); the writer's
    // connection answers meanwhile. Never created here: the writer's open made the file.
    auto opened = sql::Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
    if (!opened) return nullptr;
    for (const char* pragma : {"PRAGMA query_only = ON", "PRAGMA busy_timeout = 2000"}) {
        if (!opened->exec(pragma)) return nullptr;
    }
    r.db.emplace(std::move(*opened));
    return &*r.db;
}

// The state lives behind a pointer because it holds mutexes and because the stamp writer's thread
// keeps its address: moving a `Store` moves only the pointer.
Store::Store(std::unique_ptr<State> state) : state_(std::move(state)) {}
// These are defaulted here, not in the class, because destroying the pointer needs the complete
// `State` type.
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Result<Store> Store::open(const std::filesystem::path& path) {
    const std::string where = path.string();
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(Error::os(ec).context("creating " + path.parent_path().string()));
    }
    // SQLite gives its -wal and -shm files the database's own mode, so a database made here with 0600 keeps
    // them private too. A failure is left for SQLite to report.
    if (const int fd = ::open(where.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    // The empty suffix stands for the database file itself. The results are ignored, so a side
    // file that does not exist yet does not stop the open.
    for (const char* suffix : {"", "-wal", "-shm"})
        (void)files::make_private(where + suffix);
    // SQLite's own mutexes are off: the store's mutex serialises every use of the connection.
    auto db = sql::Db::open(where, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
    if (!db) return std::unexpected(std::move(db.error()));
    // synchronous=NORMAL cannot corrupt a WAL database (a power loss may lose the last commits, and jobs
    // interrupted that way are recovered at the next open); FULL would fsync on every commit, and every
    // authenticated request and every report batch commits. The page cache is raised from its default 2 MiB,
    // which is smaller than the jobs of 500 active runs that every scheduler pass reads; it grows only as pages
    // are read. The busy time-out only matters when another process holds the file.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL",
                               "PRAGMA cache_size = -32768", "PRAGMA busy_timeout = 2000"}) {
        // SQLite has foreign keys off by default on each connection, and the cascades from runs to
        // jobs and from jobs to artifacts depend on them. WAL mode is recorded in the file, so the
        // readers opened later need not set it. A negative cache size counts KiB, so -32768 means
        // 32 MiB.
        if (auto s = db->exec(pragma); !s) return fail(std::move(s.error()).context("opening " + where));
    }
    if (auto s = db->exec(kSchema); !s) return fail(std::move(s.error()).context("opening " + where));
    auto state = std::make_unique<State>(std::move(*db), where);
    if (auto s = state->load_tokens(); !s) return fail(std::move(s.error()).context("opening " + where));
    // Started last, once the token table is loaded. The raw pointer stays valid because `~State`
    // joins the thread before the state goes away.
    state->stamp_writer = std::thread([st = state.get()] { st->run_stamp_writer(); });
    return Store(std::move(state));
}

// ---- runs ----

Result<Run> Store::create_run(const NewRun& run, const std::vector<NewJob>& jobs) {
    // Held from choosing the number to the commit, so two runs of one pipeline created at once
    // cannot get the same number.
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    auto tx = sql::Tx::begin(db);
    if (!tx) return std::unexpected(std::move(tx.error()));

    std::int64_t number = 1;
    {
        // The highest stored number plus one: with 3 and 5 stored the next is 6. Without rows MAX
        // is NULL, COALESCE makes it 0 and the first run gets 1.
        auto stmt = db.prepare("SELECT COALESCE(MAX(number), 0) + 1 FROM runs WHERE project = ?1 AND pipeline = ?2");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        stmt->bind(1, run.project).bind(2, run.pipeline);
        auto more = stmt->step();
        if (!more) return std::unexpected(std::move(more.error()));
        auto n = *more ? stmt->int64(0) : Result<std::int64_t>(1);
        if (!n) return std::unexpected(std::move(n.error()));
        number = *n;
    }

    // One reading of the clock serves the run's creation time and the finish time of jobs that
    // start out skipped, so the two are equal.
    const std::int64_t now = now_ms();
    std::string params;
    try {
        // `dump` throws on text that is not valid UTF-8; the catch turns that into an ordinary
        // error. A run without parameters stores "{}", which `decode_params` recognises without
        // parsing.
        params = nlohmann::ordered_json(run.params).dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("writing the run parameters: ") + e.what());
    }

    {
        // `label`, `started_at` and `finished_at` are not listed and so start as NULL, read back
        // as absent optionals.
        auto stmt = db.prepare(
            "INSERT INTO runs (project, pipeline, number, event, branch, pr, sha, message, author, state, note, live, "
            "params, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'queued', ?10, ?11, ?12, ?13)");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        stmt->bind(1, run.project)
            .bind(2, run.pipeline)
            .bind(3, number)
            .bind(4, run.event)
            .bind(5, run.branch)
            .bind(6, run.pr)
            .bind(7, run.sha)
            .bind(8, run.message)
            .bind(9, run.author)
            .bind(10, run.note)
            .bind(11, std::int64_t{run.live ? 1 : 0})
            .bind(12, params)
            .bind(13, now);
        if (auto s = stmt->run(); !s) return std::unexpected(std::move(s.error()));
    }
    // Has to be taken before the job inserts, because each of them replaces the connection's last
    // row id with its own.
    const std::int64_t run_id = db.last_insert_rowid();

    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const NewJob& job = jobs[i];
        std::string spec;
        try {
            spec = model::spec_json(job.spec);
        } catch (const std::exception& e) {
            return fail("writing the job spec of '" + job.key + "': " + e.what());
        }
        auto stmt = db.prepare(
            "INSERT INTO jobs (run_id, key, name, position, state, spec, summary, finished_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        // The index in `jobs` becomes the stored position, so the order of the vector is the order
        // in which the jobs are listed later. A job that arrives in a final state gets a finish
        // time but no start time; a pending one gets neither.
        stmt->bind(1, run_id)
            .bind(2, job.key)
            .bind(3, job.name)
            .bind(4, static_cast<std::int64_t>(i))
            .bind(5, job.state.as_str())
            .bind(6, spec)
            .bind(7, job.summary)
            .bind(8, job.state.is_final() ? std::optional<std::int64_t>(now) : std::nullopt);
        if (auto s = stmt->run(); !s) return std::unexpected(std::move(s.error()));
    }

    // Read back before the commit, so that a run which cannot be read is not created at all, and
    // the caller gets the record just as a later read would decode it.
    auto stored = read_run(db, run_id);
    if (!stored) return stored;
    if (auto s = tx->commit(); !s) return std::unexpected(std::move(s.error()));
    return stored;
}

// Nothing is returned both for an id that is not stored and for a read that failed; the caller
// cannot tell the two apart.
std::optional<Run> Store::run(std::int64_t id) {
    return state_->read([&](sql::Db& db, SpecCache&) -> std::optional<Run> {
        auto stmt = db.prepare(kRunById);
        if (!stmt) return std::nullopt;
        stmt->bind(1, id);
        return read_row<RunColumns>(*stmt, run_from);
    });
}

std::vector<Run> Store::runs(const RunFilter& filter) {
    std::vector<Run> out;
    // Room for the whole list at once (up to a page of the API's largest), rather than moving every run as it
    // grows.
    out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(run_limit(filter), 200)));
    runs(filter, out);
    return out;
}

void Store::runs(const RunFilter& filter, std::vector<Run>& into) {
    // The condition that is true for every row lets each filter append its own " AND ..." without
    // checking whether it is the first.
    std::string sql = "SELECT * FROM runs WHERE 1 = 1";
    if (filter.project) sql += " AND project = ?";
    if (filter.pipeline) sql += " AND pipeline = ?";
    if (filter.active) sql += " AND state IN ('queued', 'running')";
    if (filter.before) sql += " AND id < ?";
    // With `active` the limit cuts off the newest runs, otherwise the oldest. Passing the lowest
    // id of one list as `before` gives the next page of older runs.
    sql += filter.active ? " ORDER BY id ASC LIMIT ?" : " ORDER BY id DESC LIMIT ?";

    state_->read([&](sql::Db& db, SpecCache&) {
        auto stmt = db.prepare(sql);
        if (!stmt) {
            // `into` may still hold the rows of an earlier call, and those must not pass for the
            // answer.
            into.clear();
            return;
        }
        // The plain `?` marks are numbered as they appear in the text, so these binds must follow
        // the order of the clauses above. With only `project` and `before` set, the project is 1,
        // the id bound is 2 and the limit is 3; `active` takes no parameter.
        int index = 0;
        if (filter.project) stmt->bind(++index, *filter.project);
        if (filter.pipeline) stmt->bind(++index, *filter.pipeline);
        if (filter.before) stmt->bind(++index, *filter.before);
        stmt->bind(++index, run_limit(filter));
        read_rows_over<RunColumns>(*stmt, run_into, into);
    });
}

std::vector<Run> Store::latest_runs() {
    return state_->read([&](sql::Db& db, SpecCache&) -> std::vector<Run> {
        // The newest run of each project and pipeline, in whatever state it is. There is no ORDER
        // BY, so the order of the result must not be relied on.
        auto stmt = db.prepare("SELECT * FROM runs WHERE id IN (SELECT MAX(id) FROM runs GROUP BY project, pipeline)");
        if (!stmt) return {};
        return read_rows<RunColumns>(*stmt, run_from);
    });
}

std::vector<std::int64_t> Store::prune(std::string_view project, std::string_view pipeline, std::uint32_t keep) {
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    std::vector<std::int64_t> selected;
    {
        // SQLite accepts OFFSET only together with LIMIT, and a limit of -1 means none. The offset
        // steps over the newest `keep` finished runs: with 9, 7, 4 and 2 finished and `keep` 2,
        // the ids 4 and 2 are selected. Queued and running runs are neither selected nor counted.
        auto stmt = db.prepare(
            "SELECT id FROM runs WHERE project = ?1 AND pipeline = ?2 AND state NOT IN ('queued', 'running') "
            "ORDER BY id DESC LIMIT -1 OFFSET ?3");
        if (!stmt) return {};
        stmt->bind(1, project).bind(2, pipeline).bind(3, std::int64_t{keep});
        for (;;) {
            auto more = stmt->step();
            if (!more) return {};
            if (!*more) break;
            if (auto id = stmt->int64(0)) selected.push_back(*id);
        }
    }
    if (selected.empty()) return {};

    // The caller removes the logs and kept files of exactly the ids answered, so only runs whose delete is
    // committed are answered: a delete that fails keeps its run, and its files with it.
    auto tx = sql::Tx::begin(db);
    if (!tx) return {};
    std::vector<std::int64_t> deleted;
    for (const std::int64_t id : selected) {
        // The cascades remove the run's jobs and their artifact rows along with it.
        auto stmt = db.prepare("DELETE FROM runs WHERE id = ?1");
        if (!stmt) continue;
        stmt->bind(1, id);
        if (!stmt->run()) {
            // A constraint aborts only its statement; an I/O or memory failure rolls everything back.
            if (!tx->open()) return {};
            continue;
        }
        // The count covers the rows deleted by the statement itself, not those removed by the
        // cascades, so it is 1 for a run that was there.
        if (db.changes() > 0) deleted.push_back(id);
    }
    // When the commit fails, none of the deletes took effect, so no id may be answered.
    if (!tx->commit()) return {};
    return deleted;
}

// The present state is not checked, and a failed update is not reported to the caller.
void Store::set_run_state(std::int64_t run_id, RunState state) {
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    switch (state.value) {
        case RunState::queued:
            (void)exec_bound(db, "UPDATE runs SET state = 'queued' WHERE id = ?1", run_id);
            break;
        // COALESCE keeps the first start time, so a run that was retried and goes to running again
        // still shows when it first began.
        case RunState::running:
            (void)exec_bound(db,
                             "UPDATE runs SET state = 'running', started_at = COALESCE(started_at, ?2) WHERE id = ?1",
                             run_id, now_ms());
            break;
        // The finish time is written anew on each move to a final state, so a retried run ends up
        // with the time of its last finish.
        case RunState::success:
        case RunState::failed:
        case RunState::cancelled:
            (void)exec_bound(db, "UPDATE runs SET state = ?2, finished_at = ?3 WHERE id = ?1", run_id, state.as_str(),
                             now_ms());
            break;
    }
}

void Store::set_run_label(std::int64_t run_id, std::string_view label) {
    std::lock_guard lock(state_->mu);
    (void)exec_bound(state_->db, "UPDATE runs SET label = ?2 WHERE id = ?1", run_id, label);
}

// ---- jobs ----

namespace {

// `specs` must be the cache that came with the statement's connection, since the lock held for
// that connection is what guards it.
void job_rows_into(sql::Stmt& stmt, SpecCache& specs, std::vector<Job>& into) {
    read_rows_over<JobColumns>(
        stmt, [&](const sql::Stmt& row, const JobColumns& c, Job& j) { return job_into(row, c, specs, j); }, into);
}

std::vector<Job> job_rows(sql::Stmt& stmt, SpecCache& specs) {
    std::vector<Job> out;
    out.reserve(8);
    job_rows_into(stmt, specs, out);
    return out;
}

}  // namespace

// As with `run`, a job that is not stored and a failed read both give nothing.
std::optional<Job> Store::job(std::int64_t id) {
    return state_->read([&](sql::Db& db, SpecCache& specs) -> std::optional<Job> {
        auto stmt = db.prepare("SELECT * FROM jobs WHERE id = ?1");
        if (!stmt) return std::nullopt;
        stmt->bind(1, id);
        return read_row<JobColumns>(*stmt,
                                    [&](const sql::Stmt& row, const JobColumns& c) { return job_from(row, c, specs); });
    });
}

std::vector<Job> Store::jobs(std::int64_t run_id) {
    return state_->read([&](sql::Db& db, SpecCache& specs) -> std::vector<Job> {
        auto stmt = db.prepare("SELECT * FROM jobs WHERE run_id = ?1 ORDER BY position");
        if (!stmt) return {};
        stmt->bind(1, run_id);
        return job_rows(*stmt, specs);
    });
}

// The run ids as an IN list, not a join with the subquery's rows: SQLite walks `jobs_by_run` in run order
// over the list's values, where the join's rows come in no order it knows and every job read would be sorted
// in a temporary tree first.
std::vector<Job> Store::active_jobs(JobState state, std::int64_t runs) {
    return state_->read([&](sql::Db& db, SpecCache& specs) -> std::vector<Job> {
        // The limit counts runs, not jobs, and applies before the job state is looked at. With
        // runs 5, 8 and 9 active and a limit of 2, only jobs of 5 and 8 are returned, even if
        // neither has a job in the wanted state and 9 does.
        auto stmt = db.prepare(
            "SELECT * FROM jobs WHERE run_id IN (SELECT id FROM runs WHERE state IN ('queued', 'running') ORDER BY "
            "id ASC LIMIT ?2) AND state = ?1 ORDER BY run_id, position");
        if (!stmt) return {};
        stmt->bind(1, state.as_str()).bind(2, runs);
        return job_rows(*stmt, specs);
    });
}

// Unlike the overload above, this returns the jobs of the chosen runs in every state, finished
// ones included, and reads them over the records already in `into`.
void Store::active_jobs(std::int64_t runs, std::vector<Job>& into) {
    state_->read([&](sql::Db& db, SpecCache& specs) {
        auto stmt = db.prepare(
            "SELECT * FROM jobs WHERE run_id IN (SELECT id FROM runs WHERE state IN ('queued', 'running') ORDER BY "
            "id ASC LIMIT ?1) ORDER BY run_id, position");
        if (!stmt) {
            into.clear();
            return;
        }
        stmt->bind(1, runs);
        job_rows_into(*stmt, specs, into);
    });
}

// A compare-and-set: the job changes only if its stored state is one of `from` at that moment, so
// when two callers try to move the same job out of a state, only the first one gets `moved`.
JobMove Store::move_job(std::int64_t job_id, std::span<const JobState> from, JobState to,
                        std::optional<std::string_view> summary, std::optional<std::string_view> problem) {
    // With no state to start from nothing could match, so the answer is given without touching the
    // database.
    if (from.empty()) return JobMove::lost();
    const std::int64_t now = now_ms();
    // The one piece of text spliced into SQL: the from-states, each written by JobState::as_str from the
    // enum, never from any input. Everything else is bound.
    std::string states;
    // Pending and queued, for instance, become `'pending', 'queued'`, placed between the
    // parentheses of the IN list.
    for (const JobState s : from) {
        if (!states.empty()) states += ", ";
        states += '\'';
        states += s.as_str();
        states += '\'';
    }
    // A NULL parameter means "leave as it is": moving from running to success binds NULL for ?4,
    // which keeps the start time, and the current time for ?5. An empty summary is not NULL and
    // does replace the stored one. `problem` takes the new text only while it is empty, so the
    // first problem stays. `waiting` survives only a move to queued.
    const std::string sql =
        "UPDATE jobs SET state = ?2, summary = COALESCE(?3, summary), started_at = COALESCE(?4, started_at), "
        "finished_at = COALESCE(?5, finished_at), waiting = CASE WHEN ?2 = 'queued' THEN waiting ELSE '' END, "
        "problem = CASE WHEN problem = '' THEN COALESCE(?6, '') ELSE problem END "
        "WHERE id = ?1 AND state IN (" +
        states + ")";

    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    auto stmt = db.prepare(sql);
    if (!stmt) return JobMove::failed(std::move(stmt.error()));
    stmt->bind(1, job_id)
        .bind(2, to.as_str())
        .bind(3, summary)
        .bind(4, to == JobState::running ? std::optional<std::int64_t>(now) : std::nullopt)
        .bind(5, to.is_final() ? std::optional<std::int64_t>(now) : std::nullopt)
        .bind(6, problem);
    if (auto ran = stmt->run(); !ran) return JobMove::failed(std::move(ran.error()));
    // The count belongs to the connection's latest change, so it is read while the mutex is still
    // held. `lost` covers both a job in another state and one that does not exist; a statement
    // that could not run is reported as `failed`.
    return db.changes() > 0 ? JobMove::moved() : JobMove::lost();
}

Result<std::vector<std::int64_t>> Store::cancel_jobs(std::int64_t run_id, std::string_view summary) {
    // Held across both statements, so no queued job can start in between and be missed by the
    // update as well as by the list.
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    auto cancelled = exec_bound(db,
                                "UPDATE jobs SET state = 'cancelled', summary = ?2, finished_at = ?3, waiting = '' "
                                "WHERE run_id = ?1 AND state IN ('pending', 'queued')",
                                run_id, summary, now_ms());
    if (!cancelled) return std::unexpected(std::move(cancelled.error()));
    // Running jobs are not changed here; their ids are answered so that the caller can deal with
    // them. If this query fails, the jobs cancelled above stay cancelled.
    auto stmt = db.prepare("SELECT id FROM jobs WHERE run_id = ?1 AND state = 'running' ORDER BY position");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, run_id);
    return read_ids(*stmt);
}

namespace {

constexpr const char* kDeleteJobArtifacts = "DELETE FROM artifacts WHERE job_id = ?1";
// The state condition means that a job which succeeded, or is still waiting or running, is left
// untouched. `log_bytes` is not among the fields put back.
constexpr const char* kResetJob =
    "UPDATE jobs SET state = 'pending', summary = '', problem = '', warnings = 0, executor = '', "
    "waiting = '', step_index = NULL, started_at = NULL, finished_at = NULL "
    "WHERE id = ?1 AND state IN ('failed', 'cancelled', 'skipped')";

// The single-row answer of a counting or testing query.
Result<std::int64_t> query_int(sql::Db& db, const char* sql, std::int64_t arg) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, arg);
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return fail("no row");
    return stmt->int64(0);
}

}  // namespace

bool Store::reset_job(std::int64_t job_id) {
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    (void)exec_bound(db, kDeleteJobArtifacts, job_id);
    auto s = exec_bound(db, kResetJob, job_id);
    // The success of the update is tested first: after a failed update the count could still be
    // that of the artifact delete before it.
    return s && db.changes() > 0;
}

Result<Store::Retry> Store::retry_run(std::int64_t run_id) {
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    // Every statement below is part of one change: a retry cut short (a failed statement, or the process
    // killed) must not leave a finished run with jobs back at pending, which nothing would ever move.
    auto tx = sql::Tx::begin(db);
    if (!tx) return std::unexpected(std::move(tx.error()));
    {
        auto stmt = db.prepare("SELECT state IN ('queued', 'running') FROM runs WHERE id = ?1");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        stmt->bind(1, run_id);
        auto more = stmt->step();
        if (!more) return std::unexpected(std::move(more.error()));
        // This and the other returns before the commit leave the database as it was.
        if (!*more) return Retry::no_run;
        auto going = stmt->boolean(0);
        if (!going) return std::unexpected(std::move(going.error()));
        if (*going) return Retry::still_going;
    }
    std::vector<std::int64_t> reset;
    {
        // A skipped job is retried only when it carries a problem. One skipped with just a reason
        // in its summary stays skipped, so a retry does not run jobs that were left out on
        // purpose.
        auto stmt = db.prepare(
            "SELECT id FROM jobs WHERE run_id = ?1 AND (state IN ('failed', 'cancelled') OR "
            "(state = 'skipped' AND problem != '')) ORDER BY position");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        stmt->bind(1, run_id);
        auto ids = read_ids(*stmt);
        if (!ids) return std::unexpected(std::move(ids.error()));
        reset = std::move(*ids);
    }
    for (const std::int64_t id : reset) {
        // The artifact rows go first, so that the job starts again without entries from its
        // earlier attempt.
        if (auto s = exec_bound(db, kDeleteJobArtifacts, id); !s) return std::unexpected(std::move(s.error()));
        if (auto s = exec_bound(db, kResetJob, id); !s) return std::unexpected(std::move(s.error()));
    }
    // Jobs still waiting in a finished run (left so by an engine older than this transaction) are not jobs
    // that passed: queuing the run again moves them on.
    auto waiting = query_int(db,
                             "SELECT COUNT(*) FROM jobs WHERE run_id = ?1 AND state IN ('pending', 'queued', "
                             "'running')",
                             run_id);
    if (!waiting) return std::unexpected(std::move(waiting.error()));
    // The count is taken after the resets and so includes the jobs just put back to pending. Zero
    // therefore means that nothing was reset either, and leaving without a commit loses no change.
    if (*waiting == 0) return Retry::all_passed;
    // Only the state changes. The start time stays, and `set_run_state` keeps it when the run goes
    // to running again.
    if (auto s = exec_bound(db, "UPDATE runs SET state = 'queued' WHERE id = ?1", run_id); !s)
        return std::unexpected(std::move(s.error()));
    if (auto s = tx->commit(); !s) return std::unexpected(std::move(s.error()));
    return Retry::retried;
}

// Fails every job marked running, whichever run it belongs to, so it must be called before this
// process starts jobs of its own. Pending and queued jobs keep their state, the runs themselves
// are not changed, and a problem already reported is kept. The answer is the number of jobs failed
// this way.
Result<std::int64_t> Store::recover() {
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    auto s = exec_bound(db,
                        "UPDATE jobs SET state = 'failed', finished_at = ?1, problem = CASE WHEN problem = '' THEN "
                        "'interrupted: the engine stopped while this job was running' ELSE problem END "
                        "WHERE state = 'running'",
                        now_ms());
    if (!s) return std::unexpected(std::move(s.error()));
    return db.changes();
}

std::vector<std::int64_t> Store::running_job_ids() {
    return state_->read([&](sql::Db& db, SpecCache&) -> std::vector<std::int64_t> {
        auto stmt = db.prepare("SELECT id FROM jobs WHERE state = 'running' ORDER BY id");
        if (!stmt) return {};
        std::vector<std::int64_t> ids;
        for (;;) {
            auto more = stmt->step();
            // A failure part way gives an empty list, which looks the same as having no running
            // jobs; a single id that cannot be read is only left out.
            if (!more) return {};
            if (!*more) break;
            if (auto id = stmt->int64(0)) ids.push_back(*id);
        }
        return ids;
    });
}

// Tells "could not be read" (nothing) apart from "no runs stored" (an empty set), so a caller that
// compares other data with the ids does not take a failed read for an empty store.
std::optional<std::set<std::int64_t>> Store::run_ids() {
    return state_->read([&](sql::Db& db, SpecCache&) -> std::optional<std::set<std::int64_t>> {
        auto stmt = db.prepare("SELECT id FROM runs");
        if (!stmt) return std::nullopt;
        auto ids = read_ids(*stmt);
        if (!ids) return std::nullopt;
        return std::set<std::int64_t>(ids->begin(), ids->end());
    });
}

// Like the other setters here that return nothing, this drops the error of a failed update, and an
// unknown job id changes no row.
void Store::set_job_step(std::int64_t job_id, std::int64_t step_index) {
    std::lock_guard lock(state_->mu);
    (void)exec_bound(state_->db, "UPDATE jobs SET step_index = ?2 WHERE id = ?1", job_id, step_index);
}

void Store::set_job_summary(std::int64_t job_id, std::string_view summary) {
    std::lock_guard lock(state_->mu);
    (void)exec_bound(state_->db, "UPDATE jobs SET summary = ?2 WHERE id = ?1", job_id, summary);
}

// The condition on the empty text makes the first problem stick; later ones are ignored without an
// error, as in `move_job`.
void Store::set_job_problem(std::int64_t job_id, std::string_view problem) {
    std::lock_guard lock(state_->mu);
    (void)exec_bound(state_->db, "UPDATE jobs SET problem = ?2 WHERE id = ?1 AND problem = ''", job_id, problem);
}

bool Store::set_job_waiting(std::int64_t job_id, std::string_view waiting) {
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    // The comparison in the condition skips the write when the text is already the same, so true
    // means that the stored reason really changed.
    auto s = exec_bound(db, "UPDATE jobs SET waiting = ?2 WHERE id = ?1 AND waiting != ?2", job_id, waiting);
    return s && db.changes() > 0;
}

void Store::set_job_executor(std::int64_t job_id, std::string_view executor) {
    std::lock_guard lock(state_->mu);
    (void)exec_bound(state_->db, "UPDATE jobs SET executor = ?2 WHERE id = ?1", job_id, executor);
}

// `length` replaces the stored value; it is not added to it.
void Store::set_job_log_bytes(std::int64_t job_id, std::int64_t length) {
    std::lock_guard lock(state_->mu);
    (void)exec_bound(state_->db, "UPDATE jobs SET log_bytes = ?2 WHERE id = ?1", job_id, length);
}

// The addition is done inside the statement, so no earlier read of the count is needed.
void Store::add_job_warning(std::int64_t job_id) {
    std::lock_guard lock(state_->mu);
    (void)exec_bound(state_->db, "UPDATE jobs SET warnings = warnings + 1 WHERE id = ?1", job_id);
}

void Store::record_reports(std::int64_t run_id, std::int64_t job_id, const ReportUpdate& u) {
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    // Without the transaction every statement would be a commit of its own; a failure to open one still
    // writes the fields one by one.
    auto tx = sql::Tx::begin(db);
    // Each field is written only when it is set, and a failed statement does not hold back the
    // ones after it. Step, summary and log length replace the stored values, while `warnings` is
    // added: 2 stored and 3 reported give 5. The label goes to the run, the rest to the job.
    if (u.step) (void)exec_bound(db, "UPDATE jobs SET step_index = ?2 WHERE id = ?1", job_id, *u.step);
    if (u.summary) (void)exec_bound(db, "UPDATE jobs SET summary = ?2 WHERE id = ?1", job_id, *u.summary);
    if (u.problem)
        (void)exec_bound(db, "UPDATE jobs SET problem = ?2 WHERE id = ?1 AND problem = ''", job_id, *u.problem);
    if (u.label) (void)exec_bound(db, "UPDATE runs SET label = ?2 WHERE id = ?1", run_id, *u.label);
    if (u.warnings > 0)
        (void)exec_bound(db, "UPDATE jobs SET warnings = warnings + ?2 WHERE id = ?1", job_id, u.warnings);
    if (u.log_bytes) (void)exec_bound(db, "UPDATE jobs SET log_bytes = ?2 WHERE id = ?1", job_id, *u.log_bytes);
    // Without a transaction each statement above has already committed by itself, and there is
    // nothing left to do.
    if (tx) (void)tx->commit();
}

}  // namespace tarnwell::store
