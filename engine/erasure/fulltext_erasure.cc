#include "engine/erasure/fulltext_erasure.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "engine/store/cursor_set.h"

namespace korvane {

namespace {

struct FulltextTable {
  std::string_view mode;      // the stored secure-delete setting, if any
  std::string_view rebuild;   // rewrites the index from the table's stored rows
  std::string_view switch_on;
  std::string_view switch_off;
  std::string_view cursor_index;
  std::string_view count_rows;  // the table's rows of the cursors of a JSON array bound to ?1
  std::string_view delete_stored;  // deletes those rows from the stored rows alone
  std::string_view span_rows;   // about how many rows the table holds, read off its rowid range
};

// Statement texts are spelled out so that no table name is assembled at run time. The
// stored rows keep the columns in declaration order as c0, c1, ...
constexpr std::array<FulltextTable, 4> kTables = {{
    {"SELECT v FROM search_index_config WHERE k = 'secure-delete'",
     "INSERT INTO search_index(search_index) VALUES('rebuild')",
     "INSERT INTO search_index(search_index, rank) VALUES('secure-delete', 1)",
     "INSERT INTO search_index(search_index, rank) VALUES('secure-delete', 0)",
     "CREATE INDEX IF NOT EXISTS search_index_content_write_cursor ON search_index_content(c2)",
     "SELECT COUNT(*) FROM search_index_content WHERE c2 IN (SELECT value FROM json_each(?1))",
     "DELETE FROM search_index_content WHERE c2 IN (SELECT value FROM json_each(?1))",
     "SELECT MAX(rowid) - MIN(rowid) + 1 FROM search_index_content"},
    {"SELECT v FROM search_index_v2_config WHERE k = 'secure-delete'",
     "INSERT INTO search_index_v2(search_index_v2) VALUES('rebuild')",
     "INSERT INTO search_index_v2(search_index_v2, rank) VALUES('secure-delete', 1)",
     "INSERT INTO search_index_v2(search_index_v2, rank) VALUES('secure-delete', 0)",
     "CREATE INDEX IF NOT EXISTS search_index_v2_content_write_cursor ON search_index_v2_content(c3)",
     "SELECT COUNT(*) FROM search_index_v2_content WHERE c3 IN (SELECT value FROM json_each(?1))",
     "DELETE FROM search_index_v2_content WHERE c3 IN (SELECT value FROM json_each(?1))",
     "SELECT MAX(rowid) - MIN(rowid) + 1 FROM search_index_v2_content"},
    {"SELECT v FROM search_index_edges_config WHERE k = 'secure-delete'",
     "INSERT INTO search_index_edges(search_index_edges) VALUES('rebuild')",
     "INSERT INTO search_index_edges(search_index_edges, rank) VALUES('secure-delete', 1)",
     "INSERT INTO search_index_edges(search_index_edges, rank) VALUES('secure-delete', 0)",
     "CREATE INDEX IF NOT EXISTS search_index_edges_content_write_cursor ON search_index_edges_content(c2)",
     "SELECT COUNT(*) FROM search_index_edges_content WHERE c2 IN (SELECT value FROM json_each(?1))",
     "DELETE FROM search_index_edges_content WHERE c2 IN (SELECT value FROM json_each(?1))",
     "SELECT MAX(rowid) - MIN(rowid) + 1 FROM search_index_edges_content"},
    {"SELECT v FROM property_search_index_config WHERE k = 'secure-delete'",
     "INSERT INTO property_search_index(property_search_index) VALUES('rebuild')",
     "INSERT INTO property_search_index(property_search_index, rank) VALUES('secure-delete', 1)",
     "INSERT INTO property_search_index(property_search_index, rank) VALUES('secure-delete', 0)",
     "CREATE INDEX IF NOT EXISTS property_search_index_content_write_cursor ON property_search_index_content(c2)",
     "SELECT COUNT(*) FROM property_search_index_content WHERE c2 IN (SELECT value FROM json_each(?1))",
     "DELETE FROM property_search_index_content WHERE c2 IN (SELECT value FROM json_each(?1))",
     "SELECT MAX(rowid) - MIN(rowid) + 1 FROM property_search_index_content"},
}};

// A rebuild costs the whole index, a secure delete a walk that grows with the index: the
// rebuild pays off once the erasure takes a few dozen rows and a sizeable share of the
// table, while a session erased from a large file stays row by row, at a cost that
// follows what it erases.
bool rebuilds_instead(int64_t erased_rows, int64_t table_rows) {
  return erased_rows >= static_cast<int64_t>(kFulltextMergeThreshold) &&
         erased_rows * kFulltextMergeShare >= table_rows;
}

sql::SqlResult<void> run(sql::Connection& conn, std::string_view statement) {
  if (auto done = conn.execute(statement); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace

sql::SqlResult<uint64_t> prepare_fulltext_erasure(sql::Connection& conn, std::span<const int64_t> cursors) {
  const std::string list = cursor_set_json(cursors);
  uint64_t taken = 0;
  for (const FulltextTable& table : kTables) {
    auto mode = conn.query_int64(table.mode);
    if (!mode) return std::unexpected(mode.error());
    if (auto done = run(conn, table.cursor_index); !done) return std::unexpected(done.error());
    auto rows = conn.query_int64(table.count_rows, list);
    if (!rows) return std::unexpected(rows.error());
    auto span = conn.query_int64(table.span_rows);
    if (!span) return std::unexpected(span.error());
    if (rebuilds_instead(rows->value_or(0), span->value_or(0))) {
      // The rows leave the stored rows only: the rebuild at the end makes the index of
      // what stays, so the index needs no delete markers of them (which would cost a
      // tokenization of each). It also drops the entries and terms of rows deleted
      // before the table was in secure-delete mode.
      if (auto done = run(conn, table.switch_off); !done) return std::unexpected(done.error());
      auto deleted = conn.execute(table.delete_stored, list);
      if (!deleted) return std::unexpected(deleted.error());
      taken += static_cast<uint64_t>(std::max<int64_t>(*deleted, 0));
    } else if (mode->value_or(0) != 1) {
      if (auto done = run(conn, table.switch_on); !done) return std::unexpected(done.error());
      if (auto done = run(conn, table.rebuild); !done) return std::unexpected(done.error());
    }
  }
  return taken;
}

sql::SqlResult<void> finish_fulltext_erasure(sql::Connection& conn) {
  for (const FulltextTable& table : kTables) {
    auto mode = conn.query_int64(table.mode);
    if (!mode) return std::unexpected(mode.error());
    if (*mode != std::optional<int64_t>{0}) continue;
    if (auto done = run(conn, table.rebuild); !done) return done;
    if (auto done = run(conn, table.switch_on); !done) return done;
  }
  return {};
}

}  // namespace korvane
