/*
 * Adds a transition mark by write cursor with INSERT OR IGNORE, and drops the marks of a set of
 * cursors in one statement.
 */
#include "engine/store/transition_marks.h"

#include "engine/store/cursor_set.h"

namespace korvane {

sql::SqlResult<void> mark_state_set_by_transition(sql::Connection& conn, int64_t cursor) {
  auto done = conn.execute("INSERT OR IGNORE INTO _korvane_transition_marks(write_cursor) VALUES(?1)", cursor);
  if (!done) return std::unexpected(done.error());
  return {};
}

sql::SqlResult<void> forget_transition_marks(sql::Connection& conn, std::span<const int64_t> cursors) {
  if (cursors.empty()) return {};
  // The cursors go as one JSON array unpacked by json_each, so any number of them binds as a
  // single parameter.
  auto done = conn.execute(
      "DELETE FROM _korvane_transition_marks WHERE write_cursor IN (SELECT value FROM json_each(?1))",
      cursor_set_json(cursors));
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace korvane
