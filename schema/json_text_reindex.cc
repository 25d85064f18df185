#include "schema/json_text_reindex.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/json_unescape.h"
#include "schema/fulltext_tables.h"

namespace korvane::schema {

namespace {

// Rows read at once, and the text they may hold: the memory the step holds grows neither
// with the file nor, beyond the largest body, with the size of its bodies.
constexpr int64_t kChunkRows = 256;
constexpr size_t kChunkBytes = size_t{8} << 20;

struct KeyedText {
  int64_t key = 0;
  std::string text;
};

struct Chunk {
  std::vector<KeyedText> rows;
  bool last = false;  // no row of the statement comes after these
};

// The next rows of `sql` after `after` (?1; ?2 is `extra` when given): key and text, up to
// kChunkRows rows, or fewer once they hold kChunkBytes of text.
sql::SqlResult<Chunk> next_chunk(sql::Connection& conn, const std::string& sql, int64_t after,
                                 std::optional<int64_t> extra = std::nullopt) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto bound = extra ? stmt->bind_all(after, *extra) : stmt->bind_all(after);
  if (!bound) return std::unexpected(bound.error());
  Chunk chunk;
  size_t bytes = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      // The statement reads at most kChunkRows rows (limit_clause): fewer is its end.
      chunk.last = static_cast<int64_t>(chunk.rows.size()) < kChunkRows;
      break;
    }
    chunk.rows.push_back({stmt->column_int64(0), stmt->column_text(1)});
    bytes += chunk.rows.back().text.size();
    if (bytes >= kChunkBytes) break;
  }
  (void)stmt->reset();
  return chunk;
}

// Calls `changed(key, decoded)` for every row of `select` whose text decodes differently,
// chunk by chunk in key order. A row's text is let go before its decoded text is handed on.
template <class Changed>
sql::SqlResult<void> for_each_decoded(sql::Connection& conn, const std::string& select, Changed changed,
                                      std::optional<int64_t> extra = std::nullopt) {
  int64_t after = std::numeric_limits<int64_t>::min();
  for (;;) {
    auto chunk = next_chunk(conn, select, after, extra);
    if (!chunk) return std::unexpected(chunk.error());
    for (KeyedText& row : chunk->rows) {
      std::optional<std::string> decoded = text::json_unescaped(row.text);
      std::string().swap(row.text);
      if (decoded) {
        if (auto ok = changed(row.key, *decoded); !ok) return ok;
      }
    }
    if (chunk->last || chunk->rows.empty()) return {};
    after = chunk->rows.back().key;
  }
}

std::string limit_clause() { return " ORDER BY 1 LIMIT " + std::to_string(kChunkRows); }

// A full-text table the step indexes again: its stored rows (the "_content" table) keep
// the body in one column.
struct ReindexedTable {
  std::string_view name;
  size_t fulltext;  // its place in fulltext_tables()
  std::string_view escaped_sizes;  // the "_docsize" records of the stored rows whose body holds a backslash
  std::string_view update_stored;  // sets the body (?1) of the stored row ?2, the index unchanged
};

constexpr ReindexedTable kReindexed[] = {
    {"search_index", 0,
     "SELECT sz FROM search_index_docsize WHERE id IN (SELECT id FROM search_index_content WHERE instr(c0, char(92)) "
     "> 0)",
     "UPDATE search_index_content SET c0 = ?1 WHERE id = ?2"},
    {"search_index_v2", 1,
     "SELECT sz FROM search_index_v2_docsize WHERE id IN (SELECT id FROM search_index_v2_content WHERE instr(c1, "
     "char(92)) > 0)",
     "UPDATE search_index_v2_content SET c1 = ?1 WHERE id = ?2"},
    {"search_index_edges", 2,
     "SELECT sz FROM search_index_edges_docsize WHERE id IN (SELECT id FROM search_index_edges_content WHERE "
     "instr(c0, char(92)) > 0)",
     "UPDATE search_index_edges_content SET c0 = ?1 WHERE id = ?2"},
};

// How a table's rows are indexed again. A table no erasure has touched updates its rows
// one by one: each leaves a delete marker of its old text, cheap. A table an erasure left
// in secure-delete mode would take each row's old text out of every segment of its index
// at once; it takes the cheaper of that and a rebuild, as an erasure does: the rows that
// hold a backslash are taken as the ones that change (a few of them may not), and the
// rebuild indexes every row again, none leaving.
sql::SqlResult<FulltextRoad> reindex_road(sql::Connection& conn, const FulltextTable& fulltext,
                                          const ReindexedTable& table) {
  auto mode = conn.query_int64(fulltext.mode);
  if (!mode) return std::unexpected(mode.error());
  if (*mode != std::optional<int64_t>{1}) return FulltextRoad::RowByRow;
  auto sizes = conn.prepare(table.escaped_sizes);
  if (!sizes) return std::unexpected(sizes.error());
  auto size = fulltext_size(conn, fulltext, *sizes);
  if (!size) return std::unexpected(size.error());
  FulltextErasureSize every_row_stays = *size;
  every_row_stays.erased_rows = 0;
  every_row_stays.erased_words = 0;
  return rebuild_cost(every_row_stays) < row_by_row_cost(*size) ? FulltextRoad::Rebuild : FulltextRoad::RowByRow;
}

// Row by row, each row an UPDATE of the table; on the rebuild road the stored rows change
// alone and the index is rebuilt from them at the end, which frees every page of the old
// index (zeroed by the secure_delete pragma) and leaves the table in secure-delete mode.
sql::SqlResult<void> reindex_table(sql::Connection& conn, const ReindexedTable& table) {
  const FulltextTable& fulltext = fulltext_tables()[table.fulltext];
  auto road = reindex_road(conn, fulltext, table);
  if (!road) return std::unexpected(road.error());
  const std::string name(table.name);
  const std::string select = "SELECT rowid, body FROM " + name + " WHERE rowid > ?1 AND instr(body, char(92)) > 0" +
                             limit_clause();
  const std::string update = *road == FulltextRoad::Rebuild ? std::string(table.update_stored)
                                                            : "UPDATE " + name + " SET body = ?1 WHERE rowid = ?2";
  auto rewrite = [&](int64_t rowid, const std::string& decoded) -> sql::SqlResult<void> {
    auto done = conn.execute(update, decoded, rowid);
    if (!done) return std::unexpected(done.error());
    return {};
  };
  auto rewritten = for_each_decoded(conn, select, rewrite);
  if (!rewritten || *road == FulltextRoad::RowByRow) return rewritten;
  return rebuild_in_secure_delete_mode(conn, fulltext);
}

// The vectors embedded from a body that now reads differently: their cursors lose their
// terminal rows, the smallest is returned.
sql::SqlResult<std::optional<int64_t>> requeue_vectors(sql::Connection& conn) {
  const std::string nodes =
      "SELECT n.write_cursor, n.body FROM canonical_nodes n JOIN _korvane_projection_terminal t ON t.write_cursor = "
      "n.write_cursor WHERE n.write_cursor > ?1 AND t.state = 'up_to_date' AND instr(n.body, char(92)) > 0 AND "
      "n.kind IN (SELECT kind FROM _korvane_vector_kinds) AND n.write_cursor IN (SELECT write_cursor FROM "
      "_korvane_vector_rows)" +
      limit_clause();
  const std::string edges =
      "SELECT ce.write_cursor, ce.body FROM canonical_edges ce JOIN _korvane_projection_terminal t ON "
      "t.write_cursor = ce.write_cursor WHERE ce.write_cursor > ?1 AND t.state = 'up_to_date' AND ce.body IS NOT "
      "NULL AND instr(ce.body, char(92)) > 0 AND ce.superseded_at IS NULL AND (ce.t_invalid IS NULL OR "
      "ce.t_invalid > ?2) AND EXISTS (SELECT 1 FROM _korvane_vector_kinds WHERE kind = 'edge_fact') AND "
      "ce.write_cursor IN (SELECT write_cursor FROM _korvane_vector_rows)" +
      limit_clause();
  std::optional<int64_t> first;
  auto requeue = [&](int64_t cursor, const std::string&) -> sql::SqlResult<void> {
    auto done = conn.execute("DELETE FROM _korvane_projection_terminal WHERE write_cursor = ?1", cursor);
    if (!done) return std::unexpected(done.error());
    first = std::min(first.value_or(cursor), cursor);
    return {};
  };
  if (auto ok = for_each_decoded(conn, nodes, requeue); !ok) return std::unexpected(ok.error());
  auto now = conn.query_int64("SELECT CAST(strftime('%s', 'now') AS INTEGER)");
  if (!now) return std::unexpected(now.error());
  if (auto ok = for_each_decoded(conn, edges, requeue, now->value_or(0)); !ok) return std::unexpected(ok.error());
  return first;
}

}  // namespace

sql::SqlResult<void> reindex_json_text(sql::Connection& conn) {
  for (const ReindexedTable& table : kReindexed) {
    if (auto ok = reindex_table(conn, table); !ok) return ok;
  }
  auto first = requeue_vectors(conn);
  if (!first) return std::unexpected(first.error());
  if (!*first) return {};
  // The projection cursor (a decimal text) moves back below the first cursor queued.
  auto held = conn.execute(
      "UPDATE _korvane_open_state SET value = CAST(?1 - 1 AS TEXT) WHERE key = 'projection_cursor' AND value <> '' "
      "AND value NOT GLOB '*[^0-9]*' AND CAST(value AS INTEGER) >= ?1",
      **first);
  if (!held) return std::unexpected(held.error());
  return {};
}

}  // namespace korvane::schema
