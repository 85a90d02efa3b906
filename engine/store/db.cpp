/*
 * Prepares, runs and reads SQL on one SQLite connection, turning SQLite's codes into `Result` and
 * `Status`. A statement goes from `Db::prepare` through its binds to `step`, and its columns are
 * read while a row is current; when the `Stmt` goes, a cached statement returns to the map for the
 * next caller. `Stmt` and `Tx` keep a plain pointer to their `Db`, so it must neither move nor be
 * destroyed while one is alive.
 */
#include "store/db.hpp"

namespace tarnwell::store::sql {

void Db::Closer::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

Db::Db(sqlite3* db)
    : db_(db), cache_(std::make_unique<std::unordered_map<std::string, Cached, Hash, std::equal_to<>>>()) {}

Db::~Db() {
    if (!cache_) return;
    for (auto& [sql, cached] : *cache_)
        sqlite3_finalize(cached.stmt);
    cache_.reset();
}

Result<Db> Db::open(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The handle is allocated even on failure (except when out of memory) and holds the message.
        std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        // The message is copied first because it belongs to the handle; closing a null handle does
        // nothing.
        sqlite3_close_v2(raw);
        return fail(Error(std::move(message)).context("opening " + path));
    }
    sqlite3_extended_result_codes(raw, 1);
    return Db(raw);
}

Error Db::error() const {
    return Error(sqlite3_errmsg(db_.get()));
}

Status Db::exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return fail(std::move(text));
    }
    return {};
}

Result<std::optional<std::string>> Db::query_text(const char* sql) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>();
    auto text = stmt->text(0);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

Result<Stmt> Db::prepare(std::string_view sql) {
    auto found = cache_->find(sql);
    // A text whose entry is in use falls through and is compiled again outside the map. Handing
    // out one statement twice would let the second user's binds and steps disturb the first one's
    // rows.
    if (found != cache_->end() && !found->second.in_use) {
        found->second.in_use = true;
        return Stmt(this, found->second.stmt, &found->second);
    }
    sqlite3_stmt* raw = nullptr;
    const bool cache_it = found == cache_->end();
    const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                      cache_it ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
    if (rc != SQLITE_OK) {
        Error e = error();
        sqlite3_finalize(raw);
        return fail(std::move(e));
    }
    // Blank or comment-only text compiles without error to a null statement.
    if (raw == nullptr) return fail("empty statement");
    if (!cache_it) return Stmt(this, raw, nullptr);
    // Entries stay until `~Db`, one per distinct text, so values belong in binds rather than in
    // the SQL.
    auto [it, inserted] = cache_->emplace(std::string(sql), Cached{raw, true});
    return Stmt(this, raw, &it->second);
}

std::int64_t Db::changes() const {
    return sqlite3_changes64(db_.get());
}
std::int64_t Db::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_.get());
}
bool Db::autocommit() const {
    return sqlite3_get_autocommit(db_.get()) != 0;
}

// ---- Stmt ----

Stmt::Stmt(Db* db, sqlite3_stmt* stmt, Db::Cached* cached) : db_(db), stmt_(stmt), cached_(cached) {}

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      cached_(other.cached_),
      bind_rc_(other.bind_rc_),
      bind_error_(std::move(other.bind_error_)) {
    // Leaves the source with nothing to release; otherwise both destructors would give back the
    // same statement.
    other.stmt_ = nullptr;
    other.cached_ = nullptr;
}

Stmt::~Stmt() {
    if (stmt_ == nullptr) return;
    if (cached_ != nullptr) {
        // Unordered-map nodes never move, so the cache entry outlives this statement's use of it.
        sqlite3_reset(stmt_);
        // A reset keeps the bound values, so without this the next user of the entry could run
        // with stale ones.
        sqlite3_clear_bindings(stmt_);
        cached_->in_use = false;
    } else {
        sqlite3_finalize(stmt_);
    }
}

namespace {
bool failed(int rc) {
    return rc != SQLITE_OK;
}
}  // namespace

// Only the first failure is kept: with two parameters, `bind(3, x).bind(1, y)` still fails at
// `step`, although the second bind works. Nothing clears it for this `Stmt`. Binds must come
// before the first `step`, as SQLite refuses them on a statement under way.
Stmt& Stmt::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (failed(rc) && !failed(bind_rc_)) {
        bind_rc_ = rc;
        bind_error_ = sqlite3_errmsg(db_->handle());
    }
    return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
    // SQLite binds a null pointer as NULL, and a default-constructed view has one: an empty text must
    // still bind as '' (NOT NULL columns, `?3 = ''` in touch_token, `waiting != ?2`).
    const char* bytes = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go
    // right after it.
    const int rc = sqlite3_bind_text64(stmt_, index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (failed(rc) && !failed(bind_rc_)) {
        bind_rc_ = rc;
        bind_error_ = sqlite3_errmsg(db_->handle());
    }
    return *this;
}

Stmt& Stmt::bind_null(int index) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (failed(rc) && !failed(bind_rc_)) {
        bind_rc_ = rc;
        bind_error_ = sqlite3_errmsg(db_->handle());
    }
    return *this;
}

Stmt& Stmt::bind(int index, std::optional<std::int64_t> value) {
    return value ? bind(index, *value) : bind_null(index);
}

Stmt& Stmt::bind(int index, std::optional<std::string_view> text) {
    return text ? bind(index, *text) : bind_null(index);
}

Result<bool> Stmt::step() {
    if (failed(bind_rc_)) return fail(bind_error_);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    // Callers must stop here: a further `step` would make SQLite start the statement over, running
    // an INSERT a second time.
    if (rc == SQLITE_DONE) return false;
    Error e = db_->error();
    // Leave the statement ready for reuse; the error is already copied.
    sqlite3_reset(stmt_);
    return fail(std::move(e));
}

Status Stmt::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return {};
    }
}

int Stmt::column_count() const {
    return sqlite3_column_count(stmt_);
}

std::string_view Stmt::column_name(int col) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return name ? std::string_view(name) : std::string_view();
}

// Column indexes come from `Columns`, so they are -1 or in range; SQLite reads an index out of range as NULL.
Error Stmt::column_error(int col, const char* want) const {
    if (col < 0 || col >= column_count()) return Error("missing column");
    return Error("column " + std::string(column_name(col)) + " is not " + want);
}

Result<std::int64_t> Stmt::int64(int col) const {
    // The type is checked before reading because SQLite would otherwise convert: a TEXT '12' would
    // come back as 12 instead of an error.
    if (col < 0 || sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return fail(column_error(col, "an integer"));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<bool> Stmt::boolean(int col) const {
    auto v = int64(col);
    if (!v) return std::unexpected(std::move(v.error()));
    return *v != 0;
}

Result<std::string_view> Stmt::text_view(int col) const {
    if (col < 0 || sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return fail(column_error(col, "a text"));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // Asked after the text, as fetching the text may convert the value and change its length. The
    // count keeps text with embedded NULs whole.
    const int n = sqlite3_column_bytes(stmt_, col);
    if (p == nullptr) {
        // A TEXT value comes back as a null pointer only when SQLite could not allocate its copy.
        if (sqlite3_errcode(db_->handle()) == SQLITE_NOMEM) return fail(db_->error());
        return std::string_view();
    }
    return std::string_view(p, static_cast<std::size_t>(n));
}

Result<std::string> Stmt::text(int col) const {
    auto v = text_view(col);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::string(*v);
}

Result<std::optional<std::int64_t>> Stmt::opt_int64(int col) const {
    const int type = col < 0 ? SQLITE_ERROR : sqlite3_column_type(stmt_, col);
    if (type == SQLITE_NULL && col < column_count()) return std::optional<std::int64_t>();
    if (type != SQLITE_INTEGER) return fail(column_error(col, "an integer"));
    return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::string>> Stmt::opt_text(int col) const {
    // An index past the end also reads as NULL in SQLite, hence the range check; a missing column
    // then fails in `text` instead of passing for an empty value.
    if (col >= 0 && col < column_count() && sqlite3_column_type(stmt_, col) == SQLITE_NULL)
        return std::optional<std::string>();
    auto v = text(col);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<std::string>(std::move(*v));
}

// ---- Columns ----

Columns::Columns(const Stmt& stmt) {
    // Taken after the first step because that step may recompile the statement when the schema has
    // changed, which replaces the name strings these views point to.
    const int n = stmt.column_count();
    names_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        names_.push_back(stmt.column_name(i));
}

int Columns::operator[](std::string_view name) const {
    // Readers ask for the columns in table order, so the search starts where the last one was found.
    const std::size_t n = names_.size();
    for (std::size_t k = 0; k < n; ++k) {
        // The modulo wraps the search: for columns id, name, state, finding state leaves `next_`
        // at 3, and asking for id then starts at 0. When a name occurs twice, successive lookups
        // can give different columns.
        const std::size_t i = (next_ + k) % n;
        if (names_[i] == name) {
            next_ = i + 1;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// ---- Tx ----

Result<Tx> Tx::begin(Db& db) {
    // SQLite refuses BEGIN inside an open transaction, so a second `Tx` on the same connection
    // fails here.
    if (auto s = db.exec("BEGIN DEFERRED"); !s) return std::unexpected(std::move(s.error()));
    return Tx(&db);
}

Status Tx::commit() {
    if (db_ == nullptr) return fail("transaction already ended");
    // SQLite ended the transaction itself, so its changes are gone; a COMMIT now would only fail
    // with a less telling message.
    if (db_->autocommit()) {
        db_ = nullptr;
        return fail("the transaction was rolled back");
    }
    auto s = db_->exec("COMMIT");
    if (s) db_ = nullptr;  // on failure the destructor rolls back
    return s;
}

Tx::~Tx() {
    // A ROLLBACK without an open transaction is an error, hence the check; a destructor cannot
    // report a failure, so the result is dropped.
    if (db_ != nullptr && !db_->autocommit()) (void)db_->exec("ROLLBACK");
}

}  // namespace tarnwell::store::sql
