/*
 * Finds the newest stored version of a logical id and, when its superseded_at is neither NULL nor
 * a positive integer, builds a CorruptionError that names the row, shows the stored value and
 * gives the UPDATE that makes that version current again.
 */
#include "engine/store/superseded_versions.h"

#include "embedder-api/embedder_error.h"

namespace korvane {

sql::SqlResult<std::optional<EngineError>> damaged_supersession(sql::Connection& conn, std::string_view logical_id,
                                                                const std::string& path) {
  // Column 2 spells superseded_at out for the message without converting it: text is quoted and
  // cut to 40 characters, and a blob is given by its length. Column 3 is 1 when the mark is NULL
  // or a positive integer.
  auto stmt = conn.prepare_cached(
      "SELECT rowid, write_cursor, CASE typeof(superseded_at) WHEN 'text' THEN 'the text ' || "
      "quote(substr(superseded_at, 1, 40)) WHEN 'blob' THEN 'a blob of ' || length(superseded_at) || ' bytes' "
      "WHEN 'null' THEN 'NULL' ELSE CAST(superseded_at AS TEXT) END, superseded_at IS NULL OR "
      "(typeof(superseded_at) = 'integer' AND superseded_at > 0) FROM canonical_nodes WHERE logical_id = ?1 ORDER BY write_cursor DESC LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, logical_id); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row means the id has no stored version, and a sound newest version is no damage either.
  if (!*row || stmt->column_int64(3) == 1) return std::nullopt;
  const std::string rowid = std::to_string(stmt->column_int64(0));
  return EngineError::corruption(
      quote_escaped(path) + " holds versions of the logical id " + quote_escaped(logical_id) +
      " in canonical_nodes, none of them current: the newest (rowid " + rowid + ", write cursor " +
      std::to_string(stmt->column_int64(1)) + ") is marked superseded at " + stmt->column_text(2) +
      ", where korvane marks a version it replaces with the positive write cursor of the write that replaced it: "
      "another program changed it. To make that version current again, set its superseded_at to NULL with the "
      "engine closed (UPDATE canonical_nodes SET superseded_at = NULL WHERE rowid = " + rowid +
      "), or put back the file from before the change");
}

}  // namespace korvane
