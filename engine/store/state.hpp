// The store's insides, shared by its sources: the writer's connection behind its mutex, the readers'
// connections, the token table, the decoded-spec cache, and the row readers.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "store/db.hpp"
#include "store/store.hpp"

namespace tarnwell::store {

// Decoded job specs by their stored text. A spec never changes after its insert and runs of one pipeline
// mostly store the same text, so every job read shares one decoded value per distinct text. The cache is
// emptied when it grows past a bound, which keeps it small without any bookkeeping on deletes.
class SpecCache {
public:
    // The decoded spec, or the shared empty spec when the text does not decode.
    SpecPtr get(std::string_view text);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, SpecPtr, Hash, std::equal_to<>>;
    static constexpr std::size_t kMaxEntries = 4096;
    // The entries answered last, tried before the map: the jobs of a run read in order repeat the texts of
    // the run before, and comparing a text with one that differs stops at its length or its first bytes,
    // while hashing it reads all of it. Map nodes stay put until `clear`, which empties this too.
    static constexpr std::size_t kRecent = 16;
    std::array<const Map::value_type*, kRecent> recent_{};
    std::size_t next_recent_ = 0;
    Map specs_;
};

// One connection of the readers' pool, opened at its first use with `query_only` on. In WAL mode a reader
// sees every transaction committed before its statement began and never waits for the writer, nor the
// writer for it. Every store write commits before its method returns and no transaction spans two store
// calls, so a read that follows a write (on any thread) sees it.
struct ReadConnection {
    std::mutex mu;  // guards everything below
    std::optional<sql::Db> db;
    bool unusable = false;  // it could not be opened: its reads go to the writer's connection
    SpecCache specs;
};

// Every stored token, read at open and kept in step with each create and delete (under the store's mutex,
// after the row has changed), so that authenticating a request reads no row and takes no store lock. The
// last-use stamps live here first: `touch_token` changes only the entry, and the stamp writer writes every
// changed entry in one statement at most once a second, and once more when the store closes.
struct TokenTable {
    struct Entry {
        Token token;
        std::string hash;
        bool stamped = false;  // its last use is not written yet
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::mutex mu;  // guards everything below; taken after the store's mutex when both are held
    std::map<std::int64_t, Entry> by_id;
    std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>> by_hash;
    bool stamped = false;  // some entry is

    void put(Token token, std::string hash);
    void erase(std::int64_t id);
};

struct Store::State {
    std::mutex mu;  // guards db and specs
    sql::Db db;
    SpecCache specs;
    const std::string path;
    // Declared after the writer's connection, so that they close before it does and its close finds the
    // database free for its last checkpoint.
    static constexpr std::size_t kReaders = 4;
    std::array<ReadConnection, kReaders> readers;
    TokenTable tokens;

    // The stamp writer's thread and its wake-up; `stamp_mu` guards the two flags.
    std::mutex stamp_mu;
    std::condition_variable stamp_cv;
    bool stamp_due = false;
    bool stopping = false;
    std::thread stamp_writer;

    State(sql::Db d, std::string p) : db(std::move(d)), path(std::move(p)) {}
    // Stops the stamp writer and writes what it had not written yet.
    ~State();

    // Runs `read(db, specs)` on a reader connection under its mutex, or on the writer's under the store's
    // mutex when no reader opens. Never called inside a store method that holds the store's mutex.
    template <class Read>
    auto read(Read fn);

    // Wakes the stamp writer; called when an entry is stamped while none was.
    void stamp_changed();
    void run_stamp_writer();
    // Writes every stamped entry in one statement.
    void write_stamps();
    // Reads every token row into the table; at open.
    Status load_tokens();

private:
    sql::Db* reader_db(ReadConnection& r);
};

template <class Read>
auto Store::State::read(Read fn) {
    // Each thread starts at its own connection, so two threads that read at once rarely meet; a busy one is
    // passed over for the next free one, and when all are busy the thread waits for its own.
    static std::atomic<std::size_t> threads{0};
    thread_local const std::size_t first = threads.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t k = 0; k <= kReaders; ++k) {
        ReadConnection& r = readers[(first + k) % kReaders];
        std::unique_lock lock(r.mu, std::defer_lock);
        if (k < kReaders) {
            if (!lock.try_lock()) continue;
        } else {
            lock.lock();
        }
        if (sql::Db* reader = reader_db(r)) return fn(*reader, r.specs);
        break;
    }
    std::lock_guard lock(mu);
    return fn(db, specs);
}

// Column positions of a "SELECT *" result, found by name once per statement run.
struct RunColumns {
    int id, project, pipeline, number, event, branch, pr, sha, message, author, state, label, note, live, params,
        created_at, started_at, finished_at;
    explicit RunColumns(const sql::Columns& c);
};
struct JobColumns {
    int id, run_id, key, name, position, state, spec, step_index, summary, problem, warnings, executor, waiting,
        log_bytes, started_at, finished_at;
    explicit JobColumns(const sql::Columns& c);
};
struct TokenColumns {
    int id, name, scope, labels, created_at, last_used_at, last_used_by;
    explicit TokenColumns(const sql::Columns& c);
};

// A full row into its record. A column that is missing or of the wrong type fails the row; a `params` or
// `spec` text that does not decode reads as an empty map or the empty spec, and does not.
Result<Run> run_from(const sql::Stmt& row, const RunColumns& cols);
Result<Job> job_from(const sql::Stmt& row, const JobColumns& cols, SpecCache& specs);
// The same over a record that may hold an earlier row: every field is written, and its texts and lists keep
// their room.
Status run_into(const sql::Stmt& row, const RunColumns& cols, Run& into);
Status job_into(const sql::Stmt& row, const JobColumns& cols, SpecCache& specs, Job& into);
Result<Token> token_from(const sql::Stmt& row, const TokenColumns& cols);

// The rows of a "SELECT *" statement into `out`, each read with `Cols` and `read_into` (true when it read
// the row) over a record already in `out` where there is one, so a list read again and again (the
// scheduler's) allocates only when its rows grow. What `out` held beyond the rows is dropped. A failing step
// leaves it empty; a row that cannot be read is left out.
template <class Cols, class ReadInto, class T>
void read_rows_over(sql::Stmt& stmt, ReadInto read_into, std::vector<T>& out) {
    std::size_t n = 0;
    std::optional<Cols> cols;
    for (;;) {
        auto more = stmt.step();
        if (!more) {
            out.clear();
            return;
        }
        if (!*more) break;
        if (!cols) cols.emplace(sql::Columns(stmt));
        if (n == out.size()) out.emplace_back();
        if (read_into(stmt, *cols, out[n])) ++n;
    }
    out.resize(n);
}

// The same into a new list, each row read with `read` into a new record.
template <class Cols, class Read>
auto read_rows(sql::Stmt& stmt, Read read)
    -> std::vector<typename std::invoke_result_t<Read, const sql::Stmt&, const Cols&>::value_type> {
    std::vector<typename std::invoke_result_t<Read, const sql::Stmt&, const Cols&>::value_type> out;
    out.reserve(8);
    read_rows_over<Cols>(
        stmt,
        [&](const sql::Stmt& row, const Cols& c, auto& into) {
            auto item = read(row, c);
            if (item) into = std::move(*item);
            return item.has_value();
        },
        out);
    return out;
}

// Runs one statement bound with `args` in order (?1, ?2, ...), for statements without rows.
template <class... Args>
Status exec_bound(sql::Db& db, std::string_view sql, const Args&... args) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    int index = 0;
    (stmt->bind(++index, args), ...);
    return stmt->run();
}

// The first row of such a statement; none when there is none, the step fails or the row cannot be read.
template <class Cols, class Read>
auto read_row(sql::Stmt& stmt, Read read)
    -> std::optional<typename std::invoke_result_t<Read, const sql::Stmt&, const Cols&>::value_type> {
    auto more = stmt.step();
    if (!more || !*more) return std::nullopt;
    const Cols cols{sql::Columns(stmt)};
    auto item = read(stmt, cols);
    if (!item) return std::nullopt;
    return std::move(*item);
}

}  // namespace tarnwell::store
