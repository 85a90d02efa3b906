// Kept-file rows, access tokens, live pipelines and seen heads.
#include <chrono>

#include "doc/json_text.hpp"
#include "store/state.hpp"

namespace tarnwell::store {

namespace {

// Reads columns by position, so a SELECT handed to this must list id, job_id, path and size in
// that order. One missing or mistyped column rejects the whole row, and the caller decides whether
// that means no answer or one row fewer.
Result<Artifact> artifact_from(const sql::Stmt& row) {
    Artifact a;
    auto id = row.int64(0);
    auto job_id = row.int64(1);
    auto path = row.text(2);
    auto size = row.int64(3);
    if (!id || !job_id || !path || !size) return fail("unreadable artifact row");
    a.id = *id;
    a.job_id = *job_id;
    a.path = std::move(*path);
    a.size = *size;
    return a;
}

}  // namespace

// ---- kept files ----

void Store::add_artifacts(std::int64_t job_id, std::span<const std::pair<std::string, std::int64_t>> files) {
    // An empty list returns before the mutex is taken and before a transaction is opened.
    if (files.empty()) return;
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    // One commit for the whole list; a row that fails (a constraint) aborts only its own statement.
    auto tx = sql::Tx::begin(db);
    for (const auto& [path, size] : files) {
        auto s = exec_bound(db, "INSERT INTO artifacts (job_id, path, size) VALUES (?1, ?2, ?3)", job_id, path, size);
        // Once SQLite has rolled back, the transaction is gone and each further insert would
        // commit alone, leaving the later files stored without the earlier ones. A plain
        // constraint failure leaves the transaction open, so the loop goes on. If the transaction
        // never began, the inserts still run, each committing by itself.
        if (!s && tx && !tx->open()) return;  // SQLite rolled everything back (disk full, I/O error)
    }
    if (tx) (void)tx->commit();
}

std::optional<Artifact> Store::artifact(std::int64_t id) {
    return state_->read([&](sql::Db& db, SpecCache&) -> std::optional<Artifact> {
        auto stmt = db.prepare("SELECT id, job_id, path, size FROM artifacts WHERE id = ?1");
        if (!stmt) return std::nullopt;
        stmt->bind(1, id);
        auto more = stmt->step();
        // The first test catches a failed step, the second a step that worked but found no row.
        if (!more || !*more) return std::nullopt;
        auto a = artifact_from(*stmt);
        if (!a) return std::nullopt;
        return std::move(*a);
    });
}

std::vector<Artifact> Store::artifacts(std::int64_t run_id) {
    return state_->read([&](sql::Db& db, SpecCache&) -> std::vector<Artifact> {
        auto stmt = db.prepare(
            "SELECT a.id, a.job_id, a.path, a.size FROM artifacts a JOIN jobs j ON j.id = a.job_id WHERE j.run_id = "
            "?1 ORDER BY j.position, a.path");
        if (!stmt) return {};
        stmt->bind(1, run_id);
        std::vector<Artifact> out;
        for (;;) {
            auto more = stmt->step();
            // A step that fails midway drops the rows gathered so far, so a partial list is never
            // answered as if it were complete. A row that merely cannot be read is skipped below.
            if (!more) return {};
            if (!*more) return out;
            if (auto a = artifact_from(*stmt)) out.push_back(std::move(*a));
        }
    });
}

// ---- access tokens ----

void TokenTable::put(Token token, std::string hash) {
    const std::int64_t id = token.id;
    by_hash.insert_or_assign(hash, id);
    by_id.insert_or_assign(id, Entry{std::move(token), std::move(hash), false});
}

void TokenTable::erase(std::int64_t id) {
    auto it = by_id.find(id);
    // An unknown id is no error: a row that load_tokens could not read has no entry here, yet it
    // can still be deleted from the database.
    if (it == by_id.end()) return;
    // The hash is stored inside the entry, so the by_hash side has to go while the entry still
    // exists.
    by_hash.erase(it->second.hash);
    by_id.erase(it);
}

Status Store::State::load_tokens() {
    auto stmt = db.prepare("SELECT * FROM tokens");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::optional<TokenColumns> cols;
    int hash_col = -1;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        // Column positions are looked up by name once, on the first row, and reused for the rest,
        // so the order in which SELECT * yields the columns does not matter.
        if (!cols) {
            const sql::Columns names(*stmt);
            cols.emplace(names);
            hash_col = names["hash"];
        }
        // A row that cannot be read is left out, as every list leaves it out; its token does not work.
        auto token = token_from(*stmt, *cols);
        auto hash = stmt->text(hash_col);
        if (token && hash) tokens.put(std::move(*token), std::move(*hash));
    }
}

namespace {

// One statement for every stamp: `?1` is a JSON array of [id, last_used_at, last_used_by].
constexpr const char* kWriteStamps =
    "UPDATE tokens SET last_used_at = s.at, last_used_by = s.by FROM (SELECT json_extract(value, '$[0]') AS id, "
    "json_extract(value, '$[1]') AS at, json_extract(value, '$[2]') AS by FROM json_each(?1)) AS s "
    "WHERE tokens.id = s.id";

constexpr auto kStampEvery = std::chrono::seconds(1);

}  // namespace

void Store::State::stamp_changed() {
    {
        // The flag changes under the mutex the writer waits with; otherwise the writer could test
        // it, find it false and go to sleep just as the notification passed.
        std::lock_guard lock(stamp_mu);
        stamp_due = true;
    }
    stamp_cv.notify_one();
}

void Store::State::run_stamp_writer() {
    std::unique_lock lock(stamp_mu);
    // Starting one interval in the past lets the first stamp be written without delay. After a
    // write at 0.0 s, a touch at 0.2 s waits until 1.0 s, and one at 0.5 s joins the same batch.
    auto last = std::chrono::steady_clock::now() - kStampEvery;
    for (;;) {
        stamp_cv.wait(lock, [&] { return stopping || stamp_due; });
        // A second after the last write, so stamps come in one statement however many requests they stand for.
        stamp_cv.wait_until(lock, last + kStampEvery, [&] { return stopping; });
        if (stopping) return;  // the store's close writes what is left
        // Cleared before the write, not after: a touch that arrives during the write sets it again
        // and gets another round, where clearing it afterwards would lose that wake-up.
        stamp_due = false;
        // The database write runs without stamp_mu, so a request calling stamp_changed does not
        // wait for the disk.
        lock.unlock();
        write_stamps();
        lock.lock();
        last = std::chrono::steady_clock::now();
    }
}

// Takes its two mutexes one after the other, never together. Other methods take tokens.mu while
// holding mu, so taking mu inside tokens.mu here could deadlock with them.
void Store::State::write_stamps() {
    std::string batch;
    {
        std::lock_guard lock(tokens.mu);
        if (!tokens.stamped) return;
        // Both levels of flag are cleared under the same lock that copies the values. A touch
        // after this block finds the table unstamped, marks it and wakes the writer again, so it
        // is not lost between the copy and the UPDATE.
        tokens.stamped = false;
        doc::json::Writer w(batch);
        w.array();
        for (auto& [id, entry] : tokens.by_id) {
            if (!entry.stamped) continue;
            entry.stamped = false;
            // The order must match the $[0], $[1] and $[2] of kWriteStamps. Token 7 used at 1000
            // by ann becomes [7,1000,"ann"] within the outer array. An id deleted in the meantime
            // matches no row and changes nothing.
            w.array().value(id).value(entry.token.last_used_at).value(entry.token.last_used_by).end_array();
        }
        w.end_array();
    }
    // A failed write is not tried again: the table keeps the stamps, and a token's next use writes its own.
    std::lock_guard lock(mu);
    (void)exec_bound(db, kWriteStamps, batch);
}

Result<Token> Store::create_token(std::string_view name, std::string_view scope, std::string_view labels,
                                  std::string_view hash) {
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    auto s = exec_bound(db, "INSERT INTO tokens (name, scope, labels, hash, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                        name, scope, labels, hash, now_ms());
    if (!s) return std::unexpected(std::move(s.error()));
    // Correct only because mu is still held: another insert on this connection would replace the
    // rowid.
    const std::int64_t id = db.last_insert_rowid();
    // The row is read back so that the answer also carries the columns the INSERT did not set, as
    // SQLite stored them.
    auto stmt = db.prepare("SELECT * FROM tokens WHERE id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, id);
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return fail("token " + std::to_string(id) + " is not stored");
    auto token = token_from(*stmt, TokenColumns(sql::Columns(*stmt)));
    if (!token) return token;
    // Taken while mu is still held, so the table changes in the same order as the rows. The order
    // is mu first, then tokens.mu, here and in both deletes.
    std::lock_guard tokens(state_->tokens.mu);
    state_->tokens.put(*token, std::string(hash));
    return token;
}

std::optional<Token> Store::token_by_hash(std::string_view hash) {
    TokenTable& t = state_->tokens;
    std::lock_guard lock(t.mu);
    auto it = t.by_hash.find(hash);
    if (it == t.by_hash.end()) return std::nullopt;
    // Copied out under the lock, so the caller's token is unaffected by later stamps or a delete.
    // The lookup by id relies on put and erase keeping the two maps in step.
    return t.by_id.at(it->second).token;
}

std::optional<Token> Store::token(std::int64_t id) {
    TokenTable& t = state_->tokens;
    std::lock_guard lock(t.mu);
    auto it = t.by_id.find(id);
    if (it == t.by_id.end()) return std::nullopt;
    return it->second.token;
}

void Store::touch_token(std::int64_t id, std::string_view user) {
    const std::int64_t now = now_ms();
    TokenTable& t = state_->tokens;
    bool first = false;
    {
        std::lock_guard lock(t.mu);
        auto it = t.by_id.find(id);
        if (it == t.by_id.end()) return;
        Token& token = it->second.token;
        // A repeat within the same millisecond that brings no new user would change nothing, so it
        // marks nothing.
        if (token.last_used_at == now && (user.empty() || token.last_used_by == user)) return;
        token.last_used_at = now;
        if (!user.empty()) token.last_used_by = std::string(user);
        it->second.stamped = true;
        // Only the touch that turns the table from unstamped to stamped wakes the writer. With 50
        // touches before the next write, the first notifies and the other 49 only update their
        // entries.
        first = !t.stamped;
        t.stamped = true;
    }
    if (first) state_->stamp_changed();
}

std::vector<Token> Store::tokens() {
    TokenTable& t = state_->tokens;
    std::lock_guard lock(t.mu);
    std::vector<Token> out;
    out.reserve(t.by_id.size());
    for (const auto& [id, entry] : t.by_id)
        out.push_back(entry.token);
    return out;
}

bool Store::delete_token(std::int64_t id) {
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    auto s = exec_bound(db, "DELETE FROM tokens WHERE id = ?1", id);
    // changes() counts the rows of the last statement on this connection, which is this DELETE as
    // long as mu is held. When no row went, the table in memory stays as it is.
    if (!s || db.changes() == 0) return false;
    std::lock_guard tokens(state_->tokens.mu);
    state_->tokens.erase(id);
    return true;
}

// Takes scope before name, the reverse of create_token. Both are string views, so swapped
// arguments compile and simply match other tokens.
void Store::delete_tokens_named(std::string_view scope, std::string_view name) {
    std::lock_guard lock(state_->mu);
    if (!exec_bound(state_->db, "DELETE FROM tokens WHERE scope = ?1 AND name = ?2", scope, name)) return;
    TokenTable& t = state_->tokens;
    std::lock_guard tokens(t.mu);
    // Ids are collected first because erasing from by_id inside the loop over it would invalidate
    // the loop's iterator.
    std::vector<std::int64_t> gone;
    for (const auto& [id, entry] : t.by_id)
        if (entry.token.scope == scope && entry.token.name == name) gone.push_back(id);
    for (const std::int64_t id : gone)
        t.erase(id);
}

// ---- live pipelines and seen heads ----

void Store::set_live(std::string_view project, std::string_view pipeline, bool live) {
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    // Returns before the deletes, so switching on a pipeline that is already live keeps its seen
    // heads.
    if (live) {
        (void)exec_bound(db, "INSERT OR IGNORE INTO live (project, pipeline) VALUES (?1, ?2)", project, pipeline);
        return;
    }
    (void)exec_bound(db, "DELETE FROM seen WHERE project = ?1 AND pipeline = ?2", project, pipeline);
    (void)exec_bound(db, "DELETE FROM live WHERE project = ?1 AND pipeline = ?2", project, pipeline);
}

bool Store::is_live(std::string_view project, std::string_view pipeline) {
    return state_->read([&](sql::Db& db, SpecCache&) {
        auto stmt = db.prepare("SELECT 1 FROM live WHERE project = ?1 AND pipeline = ?2");
        if (!stmt) return false;
        stmt->bind(1, project).bind(2, pipeline);
        auto more = stmt->step();
        return more && *more;
    });
}

std::map<std::string, std::string> Store::seen(std::string_view project, std::string_view pipeline) {
    return state_->read([&](sql::Db& db, SpecCache&) -> std::map<std::string, std::string> {
        auto stmt = db.prepare("SELECT ref, sha FROM seen WHERE project = ?1 AND pipeline = ?2");
        if (!stmt) return {};
        stmt->bind(1, project).bind(2, pipeline);
        std::map<std::string, std::string> out;
        for (;;) {
            auto more = stmt->step();
            // A failed read answers an empty map even after some rows were read, which looks the
            // same to the caller as a pipeline with no heads seen.
            if (!more) return {};
            if (!*more) return out;
            auto ref = stmt->text(0);
            auto sha = stmt->text(1);
            if (ref && sha) out.insert_or_assign(std::move(*ref), std::move(*sha));
        }
    });
}

void Store::set_seen(std::string_view project, std::string_view pipeline, std::string_view ref, std::string_view sha) {
    // One row per project, pipeline and ref: main seen at a1 and then at b2 leaves a single row
    // with b2. ON CONFLICT needs a unique constraint on exactly these three columns. The live
    // table is not consulted.
    std::lock_guard lock(state_->mu);
    (void)exec_bound(state_->db,
                     "INSERT INTO seen (project, pipeline, ref, sha) VALUES (?1, ?2, ?3, ?4) "
                     "ON CONFLICT (project, pipeline, ref) DO UPDATE SET sha = ?4",
                     project, pipeline, ref, sha);
}

void Store::forget_seen(std::string_view project, std::string_view pipeline, std::string_view ref) {
    // Removes the one ref and leaves the pipeline's other heads and its live row alone.
    std::lock_guard lock(state_->mu);
    (void)exec_bound(state_->db, "DELETE FROM seen WHERE project = ?1 AND pipeline = ?2 AND ref = ?3", project,
                     pipeline, ref);
}

}  // namespace tarnwell::store
