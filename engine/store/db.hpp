// A small RAII layer over the SQLite C API: `Db` (the connection and its statement cache), `Stmt` (one
// statement: binds, steps, strictly typed columns) and `Tx` (a transaction rolled back unless committed).
// Every return code is checked; SQLite's message is copied into the `Error` at once, because the next call
// on the connection may overwrite it. None of these types locks: the store's mutex guards every use.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace tarnwell::store::sql {

class Stmt;

class Db {
public:
    // sqlite3_open_v2 with the given flags; "opening <path>: <message>" on failure.
    static Result<Db> open(const std::string& path, int flags);

    Db(Db&&) noexcept = default;
    Db& operator=(Db&&) noexcept = default;
    ~Db();

    sqlite3* handle() const { return db_.get(); }

    // Runs one or more statements without results (pragmas that answer a row are fine: the row is dropped).
    Status exec(const char* sql);
    // Runs a statement that answers one text (a pragma); none when it answers no row.
    Result<std::optional<std::string>> query_text(const char* sql);

    // A statement for `sql`. Statements are cached by their text and reused (reset and unbound when their
    // `Stmt` goes); a text already in use gets a fresh statement of its own.
    Result<Stmt> prepare(std::string_view sql);

    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    // False while a transaction is open (also tells whether a failed statement rolled it back).
    bool autocommit() const;
    // The connection's last error, copied.
    Error error() const;

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };

    explicit Db(sqlite3* db);
    // Cached statements are finalized in ~Db, before the connection closes.
    std::unique_ptr<sqlite3, Closer> db_;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unique_ptr<std::unordered_map<std::string, Cached, Hash, std::equal_to<>>> cache_;

    friend class Stmt;
};

// The column positions of one result, looked up by name after the first row. The names are SQLite's own
// and stay valid while the statement runs; a `Columns` lives no longer than one run of its statement.
class Columns {
public:
    explicit Columns(const Stmt& stmt);
    // The column's index, or -1 when the result has no column of that name.
    int operator[](std::string_view name) const;

private:
    std::vector<std::string_view> names_;
    mutable std::size_t next_ = 0;
};

class Stmt {
public:
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&&) = delete;
    ~Stmt();

    // Binds by 1-based index. A failing bind is remembered and answered by the next `step`.
    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, std::string_view text);
    Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Stmt& bind_null(int index);
    Stmt& bind(int index, std::optional<std::int64_t> value);
    Stmt& bind(int index, std::optional<std::string_view> text);

    // true: a row is ready; false: done.
    Result<bool> step();
    // Steps to the end, for statements without rows.
    Status run();

    int column_count() const;
    std::string_view column_name(int col) const;

    // Strictly typed columns: the stored type must be INTEGER (int64, boolean) or TEXT (text); the optional
    // forms also take NULL. Anything else, or a column index of -1, is an error naming the column.
    Result<std::int64_t> int64(int col) const;
    Result<bool> boolean(int col) const;
    Result<std::string> text(int col) const;
    // A view of the text valid until the next step; same type rule as `text`.
    Result<std::string_view> text_view(int col) const;
    Result<std::optional<std::int64_t>> opt_int64(int col) const;
    Result<std::optional<std::string>> opt_text(int col) const;

private:
    friend class Db;
    Stmt(Db* db, sqlite3_stmt* stmt, Db::Cached* cached);
    Error column_error(int col, const char* want) const;

    Db* db_;
    sqlite3_stmt* stmt_;
    Db::Cached* cached_;  // null when the statement is owned and finalized here
    int bind_rc_ = SQLITE_OK;
    std::string bind_error_;
};

// A transaction: "BEGIN DEFERRED" when made, "ROLLBACK" on destruction unless committed (and unless SQLite
// already rolled it back).
class Tx {
public:
    static Result<Tx> begin(Db& db);
    Tx(Tx&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Tx& operator=(Tx&&) = delete;
    ~Tx();

    Status commit();
    // False once SQLite has rolled the transaction back by itself (after SQLITE_FULL, SQLITE_IOERR, ...).
    bool open() const { return db_ != nullptr && !db_->autocommit(); }

private:
    explicit Tx(Db* db) : db_(db) {}
    Db* db_;
};

}  // namespace tarnwell::store::sql
