// The store's insides, shared by its sources: the connection behind its mutex, the decoded-spec cache,
// and the row readers.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// What `touch_token` last wrote to each token's row. A stamp that would write the same values again is
// skipped: at thousands of requests a second most requests fall in the millisecond of the one before.
struct TouchCache {
    struct Written {
        std::int64_t at = 0;
        std::optional<std::string> by;  // none until this connection wrote it
    };
    static constexpr std::size_t kMaxEntries = 1024;
    std::unordered_map<std::int64_t, Written> rows;
};

struct Store::State {
    std::mutex mu;  // guards everything below
    sql::Db db;
    SpecCache specs;
    TouchCache touched;

    explicit State(sql::Db d) : db(std::move(d)) {}
};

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
