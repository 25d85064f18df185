// A thin RAII layer over SQLite: connections, prepared statements with a small
// per-connection cache, and transactions that roll back unless committed.
// Errors are values; nothing here throws.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::sql {

// An SQLite failure: the full (extended) result code of the failing call and its text.
// `code` is kNotSqlite for failures that never reached SQLite (a path with a NUL byte,
// a value out of range on conversion). `system_errno` is the operating system's error
// behind an I/O or can't-open failure, as SQLite recorded it for the connection (0 when
// unknown, and for every other failure).
struct SqliteError {
  static constexpr int kNotSqlite = -1;
  int code = kNotSqlite;
  std::string message;
  int system_errno = 0;
};

template <class T>
using SqlResult = std::expected<T, SqliteError>;

inline std::unexpected<SqliteError> sql_failure(int code, std::string message) {
  return std::unexpected(SqliteError{code, std::move(message)});
}

// Whether SQLite refused the statement itself (SQLITE_ERROR: a form, a function or a
// table it does not take), or the failure never reached SQLite: another form of the
// statement may then do. Any other failure is the file's, a lock's or the memory's, which
// no other statement would fare better with (and an I/O error has rolled the
// connection's transaction back besides).
bool statement_refused(const SqliteError& error);

class Connection;
struct ConnectionState;

// The storage classes column_type returns (SQLite's own numbers, so callers need not
// include sqlite3.h).
inline constexpr int kColumnInteger = 1;
inline constexpr int kColumnFloat = 2;
inline constexpr int kColumnText = 3;
inline constexpr int kColumnBlob = 4;
inline constexpr int kColumnNull = 5;

// One prepared statement. Cached statements go back to their connection's cache when
// the handle is destroyed (after a reset); uncached ones are finalized.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Binding (1-based parameter numbers, as SQLite counts them).
  SqlResult<void> bind_null(int index);
  SqlResult<void> bind_int64(int index, int64_t value);
  SqlResult<void> bind_double(int index, double value);
  SqlResult<void> bind_text(int index, std::string_view value);
  SqlResult<void> bind_blob(int index, std::span<const uint8_t> value);
  SqlResult<void> bind_optional_text(int index, const std::optional<std::string>& value);
  SqlResult<void> bind_optional_int64(int index, std::optional<int64_t> value);

  // Binds each value in order to parameters 1..n.
  template <class... Args>
  SqlResult<void> bind_all(const Args&... args) {
    int index = 0;
    SqlResult<void> result;
    ((result = result ? bind_value(++index, args) : result), ...);
    return result;
  }

  // Steps once: true when a row is available, false when done.
  SqlResult<bool> step();
  // Steps to the end, calling `take()` (which returns SqlResult<void>) on each row; the
  // first error, of a step or of `take`, ends it. The statement is reset either way.
  template <class Take>
  SqlResult<void> each_row(Take&& take) {
    SqlResult<void> outcome;
    while (outcome) {
      auto row = step();
      if (!row) outcome = std::unexpected(row.error());
      if (!row || !*row) break;
      outcome = take();
    }
    (void)reset();
    return outcome;
  }
  // Steps until done; returns the number of rows the connection reports changed.
  SqlResult<int64_t> execute();
  SqlResult<void> reset();

  int column_count() const;
  int column_type(int column) const;  // kColumnInteger ... kColumnNull
  bool column_is_null(int column) const;
  int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::optional<int64_t> column_optional_int64(int column) const;
  std::vector<uint8_t> column_blob(int column) const;
  std::string_view sql() const;

  sqlite3_stmt* raw() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  Statement(std::shared_ptr<ConnectionState> owner, sqlite3_stmt* stmt, bool cached)
      : owner_(std::move(owner)), stmt_(stmt), cached_(cached) {}
  SqliteError error(int rc) const;
  void release() noexcept;

  SqlResult<void> bind_value(int i, std::nullptr_t) { return bind_null(i); }
  SqlResult<void> bind_value(int i, int64_t v) { return bind_int64(i, v); }
  SqlResult<void> bind_value(int i, int v) { return bind_int64(i, v); }
  SqlResult<void> bind_value(int i, double v) { return bind_double(i, v); }
  SqlResult<void> bind_value(int i, std::string_view v) { return bind_text(i, v); }
  SqlResult<void> bind_value(int i, const std::string& v) { return bind_text(i, v); }
  SqlResult<void> bind_value(int i, const char* v) { return bind_text(i, v); }
  SqlResult<void> bind_value(int i, const std::optional<std::string>& v) { return bind_optional_text(i, v); }
  SqlResult<void> bind_value(int i, std::optional<int64_t> v) { return bind_optional_int64(i, v); }
  SqlResult<void> bind_value(int i, std::span<const uint8_t> v) { return bind_blob(i, v); }
  SqlResult<void> bind_value(int i, const std::vector<uint8_t>& v) { return bind_blob(i, v); }

  std::shared_ptr<ConnectionState> owner_;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

// The number of connections opened through Connection::open that SQLite still holds in
// this process (a connection closed while a statement is checked out counts until that
// statement is released).
size_t open_connection_count();

// Starts SQLite in this process, as its first use would (idempotent). SQLite reads
// SQLITE_TMPDIR and TMPDIR from the environment then: a host whose threads change the
// environment calls it where nothing else can change it meanwhile.
void initialize_library();

// Runs `configure` when no connection of this process is open, with new opens held back
// until it returns (process-wide SQLite configuration requires that). Returns the number
// of open connections: 0 when `configure` ran, otherwise it did not run.
size_t run_with_no_open_connection(const std::function<void()>& configure);

// One SQLite connection, used by one thread at a time.
class Connection {
 public:
  static constexpr size_t kStatementCacheCapacity = 16;

  // Opens `path` with the given sqlite3_open_v2 flags.
  static SqlResult<Connection> open(const std::string& path, int flags);

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Runs one or more statements separated by semicolons; no results are returned.
  SqlResult<void> execute_batch(std::string_view sql);
  // Prepares through the statement cache (statements go back to it when released).
  SqlResult<Statement> prepare_cached(std::string_view sql);
  // Prepares a statement that is finalized when released.
  SqlResult<Statement> prepare(std::string_view sql);

  // Runs a statement with the given parameters; returns the number of changed rows.
  template <class... Args>
  SqlResult<int64_t> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
    return stmt->execute();
  }

  // Reads the first column of the first row as an integer (nullopt when no row or NULL).
  template <class... Args>
  SqlResult<std::optional<int64_t>> query_int64(std::string_view sql, const Args&... args) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<int64_t>{};
    return stmt->column_optional_int64(0);
  }

  // Reads the first column of the first row as text (nullopt when no row or NULL).
  template <class... Args>
  SqlResult<std::optional<std::string>> query_text(std::string_view sql, const Args&... args) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return stmt->column_optional_text(0);
  }

  // Reads the first column of every row as text (NULL as the empty text).
  template <class... Args>
  SqlResult<std::vector<std::string>> query_texts(std::string_view sql, const Args&... args) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
    std::vector<std::string> texts;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return texts;
      texts.push_back(stmt->column_text(0));
    }
  }

  // "PRAGMA name = value" (value is a fixed word or number of the caller, never outside input).
  SqlResult<void> pragma_update(std::string_view name, std::string_view value);

  SqlResult<void> set_extended_result_codes(bool on);
  SqlResult<void> set_busy_timeout(int milliseconds);
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // The statements this connection has compiled through prepare and prepare_cached (a
  // cache hit compiles nothing); execute_batch is not counted.
  uint64_t compiled_statement_count() const;
  bool in_transaction() const;
  // Whether a connection of another process has a transaction open on this WAL-mode
  // database (SQLITE_FCNTL_EXTERNAL_READER: the read locks of the shared-memory file held
  // by another process; those of this process never count). False while this connection
  // has not yet opened the shared-memory file.
  SqlResult<bool> other_process_reading() const;

  // Stops the statement running on this connection, or being prepared, with
  // SQLITE_INTERRUPT (SQLite forgets the request once no statement is running, so one that
  // starts after it runs untouched). The one member another thread may call, and only
  // while the connection is open.
  void interrupt() const;

  SqliteError last_error(int rc) const;
  sqlite3* raw() const;
  explicit operator bool() const { return raw() != nullptr; }
  // Finalizes cached statements and closes the handle (a statement still checked out
  // keeps the handle alive as a zombie until it is released).
  void close() noexcept;

 private:
  explicit Connection(std::shared_ptr<ConnectionState> state);
  // Shared with checked-out statements so they stay valid across moves and close.
  std::shared_ptr<ConnectionState> state_;
};

// A transaction on one connection: rolls back in its destructor unless committed.
class Transaction {
 public:
  // `begin` is the statement that opens it ("BEGIN IMMEDIATE", "BEGIN DEFERRED").
  static SqlResult<Transaction> begin(Connection& conn, std::string_view begin_sql);

  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // On failure the transaction stays open and is rolled back by the destructor.
  SqlResult<void> commit();
  // Rolls back now, ignoring a failure of the rollback.
  void rollback() noexcept;
  Connection& connection() { return *conn_; }

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace korvane::sql
