/*
 * Wraps SQLite connections, prepared statements and transactions behind SqlResult errors. A
 * Connection and every Statement it hands out share one ConnectionState. The state holds the
 * sqlite3 handle, a most-recently-used cache of reusable statements and a compile counter. A
 * process-wide count of live connection states, guarded by open_gate, lets
 * run_with_no_open_connection change library configuration only while no connection exists.
 * pthread_atfork handlers keep that gate and SQLite's global mutexes consistent across fork.
 * Transaction runs a BEGIN statement and rolls back on destruction unless commit succeeded.
 */
#include "platform/sqlite/connection.h"

#include <pthread.h>
#include <sqlite3.h>

#include <cstring>
#include <mutex>

// The amalgamation's fork handlers (sqlite3_with_fork_handlers.c).
extern "C" {
void korvane_sqlite3_fork_prepare(void);
void korvane_sqlite3_fork_parent(void);
void korvane_sqlite3_fork_child(void);
}

namespace korvane::sql {

// Lets callers compare column_type() results with the kColumn constants directly.
static_assert(kColumnInteger == SQLITE_INTEGER && kColumnFloat == SQLITE_FLOAT && kColumnText == SQLITE_TEXT &&
              kColumnBlob == SQLITE_BLOB && kColumnNull == SQLITE_NULL);

namespace {

// Connections counted from before sqlite3_open_v2 until the ConnectionState that owns them
// is gone (every statement of the connection finalized, so SQLite freed it).
std::mutex open_gate;
// Changed only while open_gate is held, so readers and configure callbacks see a stable value.
size_t open_connections = 0;

void count_closed_connection() noexcept {
  std::lock_guard lock(open_gate);
  --open_connections;
}

// Across a fork the gate and SQLite's global mutexes are held (the gate first, as a
// reconfiguration takes them), so the child gets them whole and free. The child's count
// keeps the parent's connections: they stay allocated there, abandoned, never closed.
void hold_sqlite_before_fork() {
  // The gate is taken before SQLite's mutexes and released after them, matching the order a
  // reconfiguration uses.
  open_gate.lock();
  korvane_sqlite3_fork_prepare();
}
void release_sqlite_in_parent() {
  korvane_sqlite3_fork_parent();
  open_gate.unlock();
}
void release_sqlite_in_child() {
  korvane_sqlite3_fork_child();
  open_gate.unlock();
}

// A function-local static is initialized once even under concurrent calls, so the handlers are
// registered once per process.
void register_fork_handlers_once() {
  static const int registered =
      ::pthread_atfork(hold_sqlite_before_fork, release_sqlite_in_parent, release_sqlite_in_child);
  (void)registered;
}

}  // namespace

size_t open_connection_count() {
  std::lock_guard lock(open_gate);
  return open_connections;
}

void initialize_library() {
  std::lock_guard lock(open_gate);  // never between a reconfiguration's shutdown and its start
  (void)sqlite3_initialize();
}

// Returns the count seen under the gate; configure ran only if that count is 0. Because open()
// increments the count under the same gate before calling sqlite3_open_v2, no connection can start
// while configure runs.
size_t run_with_no_open_connection(const std::function<void()>& configure) {
  std::lock_guard lock(open_gate);
  if (open_connections == 0) configure();
  return open_connections;
}

// Shared through shared_ptr by a Connection and every Statement it handed out. It can therefore
// outlive close(), until the last Statement releases it.
struct ConnectionState {
  ConnectionState() = default;
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;
  ~ConnectionState() {
    // `counted` is set only after the increment, so a state is never decremented without having
    // been counted.
    if (counted) count_closed_connection();
  }

  sqlite3* db = nullptr;
  bool counted = false;
  // Counts fresh compilations only; a statement taken from the cache does not add to it.
  uint64_t compiled = 0;
  // Most recently used first; statements checked out are not in the list.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache;

  // Reset and unbound, so the next user starts with no pending row and no leftover values. Past
  // capacity, the least recently used statements at the back are finalized.
  void put_back(sqlite3_stmt* stmt) noexcept {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const char* text = sqlite3_sql(stmt);
    cache.emplace_front(text ? text : "", stmt);
    while (cache.size() > Connection::kStatementCacheCapacity) {
      sqlite3_finalize(cache.back().second);
      cache.pop_back();
    }
  }

  // Finalizes only cached statements; checked-out statements are finalized when their Statement
  // releases them.
  void clear() noexcept {
    for (auto& entry : cache) sqlite3_finalize(entry.second);
    cache.clear();
  }
};

namespace {

// Masking to the low byte turns an extended code into its primary one; for example,
// SQLITE_IOERR_READ (266) becomes SQLITE_IOERR (10). The OS errno is recorded only for I/O and
// cannot-open failures on a live handle, and is 0 otherwise.
SqliteError error_of(sqlite3* db, int rc) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int primary = rc & 0xff;
  const bool system = db != nullptr && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN);
  return SqliteError{rc, message ? message : "", system ? sqlite3_system_errno(db) : 0};
}

}  // namespace

bool statement_refused(const SqliteError& error) {
  return error.code == SqliteError::kNotSqlite || (error.code & 0xff) == SQLITE_ERROR;
}

// ---- Statement ----------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : owner_(std::move(other.owner_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_(other.cached_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_ = other.cached_;
  }
  return *this;
}

Statement::~Statement() { release(); }

// A cached statement goes back to the cache only while its connection is still open; otherwise it
// is finalized here. The owner is dropped last, so if this was the final reference, the state and
// its count go away after the statement is settled.
void Statement::release() noexcept {
  if (!stmt_) return;
  if (cached_ && owner_ && owner_->db) {
    owner_->put_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  owner_.reset();
}

SqliteError Statement::error(int rc) const { return error_of(owner_ ? owner_->db : nullptr, rc); }

SqlResult<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind_int64(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind_double(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` need not outlive the call.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind_blob(int index, std::span<const uint8_t> value) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static const uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

SqlResult<void> Statement::bind_optional_int64(int index, std::optional<int64_t> value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

// The error is captured before the reset, which returns the statement to a state where it can be
// bound and stepped again.
SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqliteError err = error(rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

// Steps through and discards any rows, then reports the connection's change count for this
// statement and resets it for reuse.
SqlResult<int64_t> Statement::execute() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  int64_t changed = sqlite3_changes64(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return changed;
}

SqlResult<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }
bool Statement::column_is_null(int column) const { return column_type(column) == SQLITE_NULL; }
int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

// The byte count is taken after the text call, as SQLite requires, so the size matches the UTF-8
// text. A NULL column gives an empty string.
std::string Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

std::optional<int64_t> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_int64(column);
}

// NULL and zero-length blobs both come back as an empty vector.
std::vector<uint8_t> Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (!data || size <= 0) return {};
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

std::string_view Statement::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text ? std::string_view(text) : std::string_view();
}

// ---- Connection ---------------------------------------------------------------

Connection::Connection(std::shared_ptr<ConnectionState> state) : state_(std::move(state)) {}

SqlResult<Connection> Connection::open(const std::string& path, int flags) {
  // c_str() would end the path at the first NUL, opening a different file, so such paths are
  // refused.
  if (path.find('\0') != std::string::npos) {
    return sql_failure(SqliteError::kNotSqlite, "path holds a NUL byte");
  }
  register_fork_handlers_once();
  std::shared_ptr<ConnectionState> state;
  try {
    state = std::make_shared<ConnectionState>();
  } catch (...) {
    return sql_failure(SQLITE_NOMEM, "out of memory");
  }
  {
    // Counted before sqlite3_open_v2, so a reconfiguration cannot run while this open is in
    // progress. On any later failure, `state` is destroyed on return and uncounts itself.
    std::lock_guard lock(open_gate);
    ++open_connections;
    state->counted = true;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError err = error_of(db, rc);
    if (db) {
      // Prefers the extended code, falling back to rc when the handle reports none.
      err.code = sqlite3_extended_errcode(db);
      if (err.code == SQLITE_OK) err.code = rc;
    }
    // SQLite may return a handle even when open fails; close_v2 releases it and accepts null.
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  state->db = db;
  return Connection(std::move(state));
}

Connection::Connection(Connection&& other) noexcept = default;

// The current connection is closed before it takes the other's state.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() { close(); }

sqlite3* Connection::raw() const { return state_ ? state_->db : nullptr; }

// Cached statements are finalized before close_v2. close_v2 defers freeing the handle while
// checked-out statements remain.
void Connection::close() noexcept {
  if (!state_) return;
  state_->clear();
  if (state_->db) sqlite3_close_v2(state_->db);
  // Statements still checked out see a null db and finalize themselves.
  state_->db = nullptr;
  state_.reset();
}

SqliteError Connection::last_error(int rc) const { return error_of(raw(), rc); }

SqlResult<void> Connection::execute_batch(std::string_view sql) {
  if (!raw()) return sql_failure(SQLITE_MISUSE, "connection is closed");
  // Copied so that sqlite3_exec receives NUL-terminated text; the text may hold several
  // statements.
  std::string text(sql);
  int rc = sqlite3_exec(raw(), text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError err = error_of(raw(), sqlite3_extended_errcode(raw()));
    return std::unexpected(std::move(err));
  }
  return {};
}

// Linear search by SQL text. A hit is removed from the list while it is checked out, so one cached
// statement is never handed out twice at once.
SqlResult<Statement> Connection::prepare_cached(std::string_view sql) {
  if (!raw()) return sql_failure(SQLITE_MISUSE, "connection is closed");
  for (auto it = state_->cache.begin(); it != state_->cache.end(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      state_->cache.erase(it);
      return Statement(state_, stmt, true);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(raw(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw(), rc));
  // SQL made only of whitespace or comments compiles to no statement while still returning
  // SQLITE_OK.
  if (!stmt) return sql_failure(SQLITE_MISUSE, "empty statement");
  ++state_->compiled;
  return Statement(state_, stmt, true);
}

void Connection::interrupt() const {
  if (raw() != nullptr) sqlite3_interrupt(raw());
}

// Unlike prepare_cached, the statement is finalized when its Statement is released, not kept for
// reuse.
SqlResult<Statement> Connection::prepare(std::string_view sql) {
  if (!raw()) return sql_failure(SQLITE_MISUSE, "connection is closed");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(raw(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw(), rc));
  if (!stmt) return sql_failure(SQLITE_MISUSE, "empty statement");
  ++state_->compiled;
  return Statement(state_, stmt, false);
}

SqlResult<void> Connection::pragma_update(std::string_view name, std::string_view value) {
  std::string text = "PRAGMA ";
  text.append(name).append(" = ").append(value);
  auto stmt = prepare(text);
  if (!stmt) return std::unexpected(stmt.error());
  // Some pragmas (journal_mode) answer with a row; step until done.
  auto done = stmt->execute();
  if (!done) return std::unexpected(done.error());
  return {};
}

SqlResult<void> Connection::set_extended_result_codes(bool on) {
  int rc = sqlite3_extended_result_codes(raw(), on ? 1 : 0);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw(), rc));
  return {};
}

SqlResult<void> Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(raw(), milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw(), rc));
  return {};
}

int64_t Connection::changes() const { return sqlite3_changes64(raw()); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(raw()); }
SqlResult<bool> Connection::other_process_reading() const {
  int reading = 0;
  // Asks the VFS about the "main" database file; a non-zero answer means another process holds it
  // open for reading.
  const int rc = sqlite3_file_control(raw(), "main", SQLITE_FCNTL_EXTERNAL_READER, &reading);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw(), rc));
  return reading != 0;
}

uint64_t Connection::compiled_statement_count() const { return state_ ? state_->compiled : 0; }
// SQLite leaves autocommit mode while a transaction is open, so 0 means one is in progress.
bool Connection::in_transaction() const { return raw() && sqlite3_get_autocommit(raw()) == 0; }

// ---- Transaction --------------------------------------------------------------

SqlResult<Transaction> Transaction::begin(Connection& conn, std::string_view begin_sql) {
  // The Transaction keeps a raw pointer to `conn`, so the connection must outlive it and stay at
  // the same address.
  if (auto ok = conn.execute_batch(begin_sql); !ok) return std::unexpected(ok.error());
  return Transaction(&conn);
}

Transaction::~Transaction() { rollback(); }

SqlResult<void> Transaction::commit() {
  if (!conn_) return sql_failure(SQLITE_MISUSE, "transaction already ended");
  auto committed = conn_->execute_batch("COMMIT");
  // Cleared only on success, so after a failed COMMIT the destructor still rolls back.
  if (committed) conn_ = nullptr;
  return committed;
}

void Transaction::rollback() noexcept {
  if (!conn_) return;
  // Clearing conn_ first makes rollback run at most once. The in_transaction check skips ROLLBACK
  // when SQLite has already ended the transaction itself. Its result is discarded because this
  // path cannot report errors.
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn->in_transaction()) (void)conn->execute_batch("ROLLBACK");
}

}  // namespace korvane::sql
