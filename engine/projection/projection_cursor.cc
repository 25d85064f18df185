/*
 * Keeps the projection cursor as a decimal string in _korvane_open_state and the terminal rows in
 * _korvane_projection_terminal, keyed by write cursor. advance_projection_cursor loads the stored
 * cursor, probes the terminal row one above it until it finds a gap, and writes the result back.
 * hold_projection_cursor_below can only lower the stored value, so the next advance walks the same
 * cursors again.
 */
#include "engine/projection/projection_cursor.h"

#include <limits>

#include "engine/store/stored_cursor.h"

namespace korvane {

sql::SqlResult<uint64_t> advance_projection_cursor(sql::Connection& conn) {
  auto loaded = load_projection_cursor(conn);
  if (!loaded) return std::unexpected(loaded.error());
  uint64_t cursor = *loaded;
  // A cursor beyond the signed range can never have been stored, so the walk ends there.
  constexpr uint64_t kLastBindable = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (cursor < kLastBindable) {
    // The loop condition keeps cursor + 1 inside int64. Example: stored 4, rows for 5 and 6, none
    // for 7, so this returns and stores 6.
    auto state = terminal_state_for_cursor(conn, static_cast<int64_t>(cursor + 1));
    if (!state) return std::unexpected(state.error());
    if (!state->has_value()) break;
    ++cursor;
  }
  if (auto stored = store_projection_cursor(conn, cursor); !stored) return std::unexpected(stored.error());
  return cursor;
}

sql::SqlResult<uint64_t> load_projection_cursor(sql::Connection& conn) {
  auto value = conn.query_text("SELECT value FROM _korvane_open_state WHERE key = ?1", kProjectionCursorKey);
  if (!value) return std::unexpected(value.error());
  if (!value->has_value()) return uint64_t{0};
  // A stored value that does not parse reads as 0 instead of failing, so the next advance starts
  // its walk from the bottom.
  return parse_stored_cursor(**value).value_or(0);
}

sql::SqlResult<void> store_projection_cursor(sql::Connection& conn, uint64_t cursor) {
  auto done = conn.execute(
      "INSERT INTO _korvane_open_state(key, value) VALUES(?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      kProjectionCursorKey, std::to_string(cursor));
  if (!done) return std::unexpected(done.error());
  return {};
}

sql::SqlResult<void> hold_projection_cursor_below(sql::Connection& conn, uint64_t first) {
  auto cursor = load_projection_cursor(conn);
  if (!cursor) return std::unexpected(cursor.error());
  // first == 0 is clamped, since first - 1 would wrap around. Example: first 5 gives 4; a stored 7
  // becomes 4, while a stored 3 is left alone.
  const uint64_t below = first == 0 ? 0 : first - 1;
  if (*cursor <= below) return {};
  return store_projection_cursor(conn, below);
}

sql::SqlResult<std::optional<std::string>> terminal_state_for_cursor(sql::Connection& conn, int64_t cursor) {
  return conn.query_text("SELECT state FROM _korvane_projection_terminal WHERE write_cursor = ?1", cursor);
}

sql::SqlResult<void> insert_terminal_row(sql::Connection& conn, int64_t cursor, std::string_view state) {
  auto done = conn.execute(
      "INSERT OR IGNORE INTO _korvane_projection_terminal(write_cursor, state) VALUES(?1, ?2)", cursor, state);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace korvane
