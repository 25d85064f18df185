/*
 * Writes what one canonical node row owes the search structures, inside the caller's transaction,
 * and what an edge with a body owes them. project_canonical_node_row first fills both node
 * full-text tables. On a full write of an active row it then writes the attribute rows. Last, it
 * either records the kind's enqueued cursor, meaning a vector is owed, or writes the up-to-date
 * terminal row that releases the cursor. project_edge_body writes the edge full-text row, then
 * hands on to enqueue_edge_embedding, which enrols the edge_fact kind and raises its enqueued
 * cursor.
 */
#include "engine/projection/node_projection.h"

#include "engine/projection/attribute_projection.h"
#include "engine/projection/projection_cursor.h"
#include "engine/projection/vector_enrolment.h"
#include "platform/text/json_unescape.h"

namespace korvane {

sql::SqlResult<bool> project_canonical_node_row(sql::Connection& conn, int64_t write_cursor, std::string_view kind,
                                                std::string_view body, std::string_view row_kind,
                                                bool reproject_only, bool active,
                                                const ProjectionRegistry* registry) {
  std::optional<std::string> decoded;
  const std::string_view text = text::json_text_of(body, decoded);
  if (auto done = conn.execute("INSERT INTO search_index(body, kind, write_cursor) VALUES(?1, ?2, ?3)", text, kind,
                               write_cursor);
      !done) {
    return std::unexpected(done.error());
  }
  // The status column is read from the raw body (?4), not from the decoded text. A body that is
  // not valid JSON, or that has no $.status, gets an empty status.
  if (auto done = conn.execute(
          "INSERT INTO search_index_v2(kind, body, status, write_cursor) VALUES( ?1, ?2, CASE WHEN json_valid(?4) "
          "THEN COALESCE(json_extract(?4, '$.status'), '') ELSE '' END, ?3 )",
          kind, text, write_cursor, body);
      !done) {
    return std::unexpected(done.error());
  }
  // Attribute rows are skipped on a reprojection and for an inactive row, so a reprojection leaves
  // attributes as they were.
  if (active && !reproject_only) {
    if (auto done = project_node_attributes(conn, write_cursor, body, registry); !done) return std::unexpected(done.error());
  }

  // The up-to-date terminal row marks the cursor as owing no vector; the false result tells the
  // caller the same.
  auto release_cursor = [&]() -> sql::SqlResult<bool> {
    if (auto done = insert_terminal_row(conn, write_cursor, kTerminalUpToDate); !done) {
      return std::unexpected(done.error());
    }
    return false;
  };

  // A graph row never owes a vector.
  if (row_kind == "graph") {
    // A reprojection writes no terminal rows, so a graph row only reports that it owes no vector.
    if (reproject_only) return false;
    return release_cursor();
  }

  // A failing lookup counts as not indexed: the write goes on and the row gets no vector.
  auto indexed = kind_is_vector_indexed(conn, kind);
  bool vector_indexed = indexed.value_or(false);
  // A reprojection reports whether a vector is owed, without touching projection state or terminal
  // rows.
  if (reproject_only) return vector_indexed;

  if (vector_indexed) {
    // The kind's last enqueued cursor is overwritten with this row's cursor, where the edge note
    // keeps the larger of the two. updated_at is 0 on a first insert and left alone on conflict.
    if (auto done = conn.execute(
            "INSERT INTO _korvane_projection_state(kind, last_enqueued_cursor, updated_at) VALUES(?1, ?2, 0) "
            "ON CONFLICT(kind) DO UPDATE SET last_enqueued_cursor = excluded.last_enqueued_cursor",
            kind, write_cursor);
        !done) {
      return std::unexpected(done.error());
    }
    return true;
  }
  return release_cursor();
}

sql::SqlResult<void> project_edge_body(sql::Connection& conn, int64_t write_cursor, std::string_view kind,
                                       std::string_view body, int64_t enrolled_at) {
  std::optional<std::string> decoded;
  if (auto ok = conn.execute("INSERT INTO search_index_edges(body, kind, write_cursor) VALUES(?1, ?2, ?3)",
                             text::json_text_of(body, decoded), kind, write_cursor);
      !ok) {
    return std::unexpected(ok.error());
  }
  return enqueue_edge_embedding(conn, write_cursor, enrolled_at);
}

sql::SqlResult<void> enqueue_edge_embedding(sql::Connection& conn, int64_t write_cursor, int64_t enrolled_at) {
  // INSERT OR IGNORE keeps an existing enrolment and its created_at, so enrolled_at only dates a
  // first enrolment.
  if (auto ok = conn.execute("INSERT OR IGNORE INTO _korvane_vector_kinds(kind, profile, created_at) "
                             "VALUES('edge_fact', 'default', ?1)",
                             enrolled_at);
      !ok) {
    return std::unexpected(ok.error());
  }
  // MAX keeps the recorded cursor from moving back. An edge made current again by an erasure can
  // carry a cursor below the recorded one: a stored 90 and a write_cursor of 40 leave 90.
  if (auto ok = conn.execute("INSERT INTO _korvane_projection_state(kind, last_enqueued_cursor, updated_at) "
                             "VALUES('edge_fact', ?1, 0) ON CONFLICT(kind) DO UPDATE SET last_enqueued_cursor = "
                             "MAX(last_enqueued_cursor, excluded.last_enqueued_cursor)",
                             write_cursor);
      !ok) {
    return std::unexpected(ok.error());
  }
  return {};
}

}  // namespace korvane
