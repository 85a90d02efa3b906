// Kept-file rows, access tokens, live pipelines and seen heads.
#include "store/state.hpp"

namespace tarnwell::store {

namespace {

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
    if (files.empty()) return;
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    // One commit for the whole list; a row that fails (a constraint) aborts only its own statement.
    auto tx = sql::Tx::begin(db);
    for (const auto& [path, size] : files) {
        auto s = exec_bound(db, "INSERT INTO artifacts (job_id, path, size) VALUES (?1, ?2, ?3)", job_id, path, size);
        if (!s && tx && !tx->open()) return;  // SQLite rolled everything back (disk full, I/O error)
    }
    if (tx) (void)tx->commit();
}

std::optional<Artifact> Store::artifact(std::int64_t id) {
    std::lock_guard lock(state_->mu);
    auto stmt = state_->db.prepare("SELECT id, job_id, path, size FROM artifacts WHERE id = ?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, id);
    auto more = stmt->step();
    if (!more || !*more) return std::nullopt;
    auto a = artifact_from(*stmt);
    if (!a) return std::nullopt;
    return std::move(*a);
}

std::vector<Artifact> Store::artifacts(std::int64_t run_id) {
    std::lock_guard lock(state_->mu);
    auto stmt = state_->db.prepare(
        "SELECT a.id, a.job_id, a.path, a.size FROM artifacts a JOIN jobs j ON j.id = a.job_id WHERE j.run_id = ?1 "
        "ORDER BY j.position, a.path");
    if (!stmt) return {};
    stmt->bind(1, run_id);
    std::vector<Artifact> out;
    for (;;) {
        auto more = stmt->step();
        if (!more) return {};
        if (!*more) return out;
        if (auto a = artifact_from(*stmt)) out.push_back(std::move(*a));
    }
}

// ---- access tokens ----

Result<Token> Store::create_token(std::string_view name, std::string_view scope, std::string_view labels,
                                  std::string_view hash) {
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    auto s = exec_bound(db, "INSERT INTO tokens (name, scope, labels, hash, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                        name, scope, labels, hash, now_ms());
    if (!s) return std::unexpected(std::move(s.error()));
    const std::int64_t id = db.last_insert_rowid();
    auto stmt = db.prepare("SELECT * FROM tokens WHERE id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, id);
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return fail("token " + std::to_string(id) + " is not stored");
    return token_from(*stmt, TokenColumns(sql::Columns(*stmt)));
}

std::optional<Token> Store::token_by_hash(std::string_view hash) {
    std::lock_guard lock(state_->mu);
    auto stmt = state_->db.prepare("SELECT * FROM tokens WHERE hash = ?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, hash);
    return read_row<TokenColumns>(*stmt, token_from);
}

std::optional<Token> Store::token(std::int64_t id) {
    std::lock_guard lock(state_->mu);
    auto stmt = state_->db.prepare("SELECT * FROM tokens WHERE id = ?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, id);
    return read_row<TokenColumns>(*stmt, token_from);
}

void Store::touch_token(std::int64_t id, std::string_view user) {
    const std::int64_t now = now_ms();
    std::lock_guard lock(state_->mu);
    auto& rows = state_->touched.rows;
    auto it = rows.find(id);
    // Only this method writes the two columns, and token ids are never reused, so a row stamped with this
    // millisecond (and this user, when one is named) already holds what the update would write.
    if (it != rows.end() && it->second.at == now && (user.empty() || it->second.by == user)) return;
    auto s = exec_bound(state_->db,
                        "UPDATE tokens SET last_used_at = ?2, last_used_by = CASE WHEN ?3 = '' THEN last_used_by ELSE "
                        "?3 END WHERE id = ?1",
                        id, now, user);
    if (!s) {
        if (it != rows.end()) rows.erase(it);
        return;
    }
    if (it == rows.end()) {
        if (rows.size() >= TouchCache::kMaxEntries) rows.clear();
        it = rows.emplace(id, TouchCache::Written{}).first;
    }
    it->second.at = now;
    if (!user.empty()) it->second.by = std::string(user);
}

std::vector<Token> Store::tokens() {
    std::lock_guard lock(state_->mu);
    auto stmt = state_->db.prepare("SELECT * FROM tokens ORDER BY id");
    if (!stmt) return {};
    return read_rows<TokenColumns>(*stmt, token_from);
}

bool Store::delete_token(std::int64_t id) {
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    auto s = exec_bound(db, "DELETE FROM tokens WHERE id = ?1", id);
    return s && db.changes() > 0;
}

void Store::delete_tokens_named(std::string_view scope, std::string_view name) {
    std::lock_guard lock(state_->mu);
    (void)exec_bound(state_->db, "DELETE FROM tokens WHERE scope = ?1 AND name = ?2", scope, name);
}

// ---- live pipelines and seen heads ----

void Store::set_live(std::string_view project, std::string_view pipeline, bool live) {
    std::lock_guard lock(state_->mu);
    sql::Db& db = state_->db;
    if (live) {
        (void)exec_bound(db, "INSERT OR IGNORE INTO live (project, pipeline) VALUES (?1, ?2)", project, pipeline);
        return;
    }
    (void)exec_bound(db, "DELETE FROM seen WHERE project = ?1 AND pipeline = ?2", project, pipeline);
    (void)exec_bound(db, "DELETE FROM live WHERE project = ?1 AND pipeline = ?2", project, pipeline);
}

bool Store::is_live(std::string_view project, std::string_view pipeline) {
    std::lock_guard lock(state_->mu);
    auto stmt = state_->db.prepare("SELECT 1 FROM live WHERE project = ?1 AND pipeline = ?2");
    if (!stmt) return false;
    stmt->bind(1, project).bind(2, pipeline);
    auto more = stmt->step();
    return more && *more;
}

std::map<std::string, std::string> Store::seen(std::string_view project, std::string_view pipeline) {
    std::lock_guard lock(state_->mu);
    auto stmt = state_->db.prepare("SELECT ref, sha FROM seen WHERE project = ?1 AND pipeline = ?2");
    if (!stmt) return {};
    stmt->bind(1, project).bind(2, pipeline);
    std::map<std::string, std::string> out;
    for (;;) {
        auto more = stmt->step();
        if (!more) return {};
        if (!*more) return out;
        auto ref = stmt->text(0);
        auto sha = stmt->text(1);
        if (ref && sha) out.insert_or_assign(std::move(*ref), std::move(*sha));
    }
}

void Store::set_seen(std::string_view project, std::string_view pipeline, std::string_view ref, std::string_view sha) {
    std::lock_guard lock(state_->mu);
    (void)exec_bound(state_->db,
                     "INSERT INTO seen (project, pipeline, ref, sha) VALUES (?1, ?2, ?3, ?4) "
                     "ON CONFLICT (project, pipeline, ref) DO UPDATE SET sha = ?4",
                     project, pipeline, ref, sha);
}

void Store::forget_seen(std::string_view project, std::string_view pipeline, std::string_view ref) {
    std::lock_guard lock(state_->mu);
    (void)exec_bound(state_->db, "DELETE FROM seen WHERE project = ?1 AND pipeline = ?2 AND ref = ?3", project,
                     pipeline, ref);
}

}  // namespace tarnwell::store
