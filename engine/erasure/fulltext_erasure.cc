#include "engine/erasure/fulltext_erasure.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <string>
#include <string_view>

#include "engine/store/cursor_set.h"
#include "platform/sqlite/varint.h"

namespace korvane {

namespace {

struct FulltextTable {
  std::string_view mode;      // the stored secure-delete setting, if any
  std::string_view rebuild;   // rewrites the index from the table's stored rows
  std::string_view switch_on;
  std::string_view switch_off;
  std::string_view cursor_index;
  std::string_view erased_sizes;   // the words per column of each row of the cursors of a JSON array bound to ?1
  std::string_view delete_stored;  // deletes those rows from the stored rows alone
  std::string_view totals;         // the table's rows, then its words per column
};

// Statement texts are spelled out so that no table name is assembled at run time. The
// stored rows keep the columns in declaration order as c0, c1, ...; the "_docsize" table
// keeps each row's words per column, and the record 1 of the "_data" table the table's
// row count and words per column (FTS5 keeps both exact).
constexpr std::array<FulltextTable, 4> kTables = {{
    {"SELECT v FROM search_index_config WHERE k = 'secure-delete'",
     "INSERT INTO search_index(search_index) VALUES('rebuild')",
     "INSERT INTO search_index(search_index, rank) VALUES('secure-delete', 1)",
     "INSERT INTO search_index(search_index, rank) VALUES('secure-delete', 0)",
     "CREATE INDEX IF NOT EXISTS search_index_content_write_cursor ON search_index_content(c2)",
     "SELECT sz FROM search_index_docsize WHERE id IN (SELECT id FROM search_index_content WHERE c2 IN "
     "(SELECT value FROM json_each(?1)))",
     "DELETE FROM search_index_content WHERE c2 IN (SELECT value FROM json_each(?1))",
     "SELECT block FROM search_index_data WHERE id = 1"},
    {"SELECT v FROM search_index_v2_config WHERE k = 'secure-delete'",
     "INSERT INTO search_index_v2(search_index_v2) VALUES('rebuild')",
     "INSERT INTO search_index_v2(search_index_v2, rank) VALUES('secure-delete', 1)",
     "INSERT INTO search_index_v2(search_index_v2, rank) VALUES('secure-delete', 0)",
     "CREATE INDEX IF NOT EXISTS search_index_v2_content_write_cursor ON search_index_v2_content(c3)",
     "SELECT sz FROM search_index_v2_docsize WHERE id IN (SELECT id FROM search_index_v2_content WHERE c3 IN "
     "(SELECT value FROM json_each(?1)))",
     "DELETE FROM search_index_v2_content WHERE c3 IN (SELECT value FROM json_each(?1))",
     "SELECT block FROM search_index_v2_data WHERE id = 1"},
    {"SELECT v FROM search_index_edges_config WHERE k = 'secure-delete'",
     "INSERT INTO search_index_edges(search_index_edges) VALUES('rebuild')",
     "INSERT INTO search_index_edges(search_index_edges, rank) VALUES('secure-delete', 1)",
     "INSERT INTO search_index_edges(search_index_edges, rank) VALUES('secure-delete', 0)",
     "CREATE INDEX IF NOT EXISTS search_index_edges_content_write_cursor ON search_index_edges_content(c2)",
     "SELECT sz FROM search_index_edges_docsize WHERE id IN (SELECT id FROM search_index_edges_content WHERE c2 IN "
     "(SELECT value FROM json_each(?1)))",
     "DELETE FROM search_index_edges_content WHERE c2 IN (SELECT value FROM json_each(?1))",
     "SELECT block FROM search_index_edges_data WHERE id = 1"},
    {"SELECT v FROM property_search_index_config WHERE k = 'secure-delete'",
     "INSERT INTO property_search_index(property_search_index) VALUES('rebuild')",
     "INSERT INTO property_search_index(property_search_index, rank) VALUES('secure-delete', 1)",
     "INSERT INTO property_search_index(property_search_index, rank) VALUES('secure-delete', 0)",
     "CREATE INDEX IF NOT EXISTS property_search_index_content_write_cursor ON property_search_index_content(c2)",
     "SELECT sz FROM property_search_index_docsize WHERE id IN (SELECT id FROM property_search_index_content WHERE "
     "c2 IN (SELECT value FROM json_each(?1)))",
     "DELETE FROM property_search_index_content WHERE c2 IN (SELECT value FROM json_each(?1))",
     "SELECT block FROM property_search_index_data WHERE id = 1"},
}};

// Set once every table has been rebuilt by an erasure of this build, so that no segment
// key holds a term an older build's erasure removed.
constexpr std::string_view kKeysSoundKey = "fulltext_segment_keys_sound";

// The costs of the two roads, in the time to index one word, as bench_erasure_cost
// measures them on SciFact papers and on their sentences as short notes, at 2,000 to
// 200,000 rows. A secure delete of a row removes its stored row and, for each of its
// words, looks the word up in every segment, walks its entries to the row and rewrites the
// leaf: a cost per row and per word that grows with the index (more segments, longer
// entry lists), about as its square root. A rebuild indexes the kept rows again and frees
// the old index's pages.
constexpr double kRowByRowPerRow = 1400.0;
constexpr double kRowByRowPerWord = 22.0;
constexpr double kRowByRowIndexWords = 500'000.0;  // the size at which the growth is 1
constexpr double kRebuildPerRow = 20.0;
constexpr double kRebuildPerWord = 1.0;
constexpr double kRebuildPerOldWord = 0.3;

std::atomic<int> road_override{-1};

// The sum of the varints of `bytes` from `at` on (FTS5's "_docsize" and averages records).
uint64_t sum_of_varints(std::span<const uint8_t> bytes, size_t at = 0) {
  uint64_t sum = 0;
  while (auto value = sql::read_varint(bytes, at)) sum += *value;
  return sum;
}

sql::SqlResult<FulltextErasureSize> erasure_size(sql::Connection& conn, const FulltextTable& table,
                                                 const std::string& list) {
  FulltextErasureSize size;
  auto rows = conn.prepare_cached(table.erased_sizes);
  if (!rows) return std::unexpected(rows.error());
  if (auto bound = rows->bind_text(1, list); !bound) return std::unexpected(bound.error());
  while (true) {
    auto row = rows->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ++size.erased_rows;
    size.erased_words += sum_of_varints(rows->column_blob(0));
  }
  auto totals = conn.prepare_cached(table.totals);
  if (!totals) return std::unexpected(totals.error());
  auto row = totals->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    const std::vector<uint8_t> record = totals->column_blob(0);
    size_t at = 0;
    size.table_rows = sql::read_varint(record, at).value_or(0);
    size.table_words = sum_of_varints(record, at);
  }
  // An erased row is one of the table's: the counts agree whatever the record says.
  size.table_rows = std::max(size.table_rows, size.erased_rows);
  size.table_words = std::max(size.table_words, size.erased_words);
  return size;
}

sql::SqlResult<void> run(sql::Connection& conn, std::string_view statement) {
  if (auto done = conn.execute(statement); !done) return std::unexpected(done.error());
  return {};
}

sql::SqlResult<bool> keys_sound(sql::Connection& conn) {
  auto value = conn.query_text("SELECT value FROM _korvane_open_state WHERE key = ?1", kKeysSoundKey);
  if (!value) return std::unexpected(value.error());
  return *value == std::optional<std::string>("1");
}

}  // namespace

double row_by_row_cost(const FulltextErasureSize& size) {
  const double growth = std::sqrt(static_cast<double>(size.table_words) / kRowByRowIndexWords);
  return growth * (kRowByRowPerRow * static_cast<double>(size.erased_rows) +
                   kRowByRowPerWord * static_cast<double>(size.erased_words));
}

double rebuild_cost(const FulltextErasureSize& size) {
  const double kept_rows = static_cast<double>(size.table_rows - std::min(size.table_rows, size.erased_rows));
  const double kept_words = static_cast<double>(size.table_words - std::min(size.table_words, size.erased_words));
  return kRebuildPerRow * kept_rows + kRebuildPerWord * kept_words +
         kRebuildPerOldWord * static_cast<double>(size.table_words);
}

FulltextRoad cheaper_fulltext_road(const FulltextErasureSize& size) {
  return rebuild_cost(size) < row_by_row_cost(size) ? FulltextRoad::Rebuild : FulltextRoad::RowByRow;
}

sql::SqlResult<std::vector<FulltextErasureSize>> fulltext_erasure_sizes(sql::Connection& conn,
                                                                       std::span<const int64_t> cursors) {
  const std::string list = cursor_set_json(cursors);
  std::vector<FulltextErasureSize> sizes;
  for (const FulltextTable& table : kTables) {
    auto size = erasure_size(conn, table, list);
    if (!size) return std::unexpected(size.error());
    sizes.push_back(*size);
  }
  return sizes;
}

void set_fulltext_road_override(std::optional<FulltextRoad> road) {
  road_override.store(road ? static_cast<int>(*road) : -1);
}

sql::SqlResult<uint64_t> prepare_fulltext_erasure(sql::Connection& conn, std::span<const int64_t> cursors) {
  const std::string list = cursor_set_json(cursors);
  auto sound = keys_sound(conn);
  if (!sound) return std::unexpected(sound.error());
  const int forced = road_override.load();
  uint64_t taken = 0;
  for (const FulltextTable& table : kTables) {
    auto mode = conn.query_int64(table.mode);
    if (!mode) return std::unexpected(mode.error());
    if (auto done = run(conn, table.cursor_index); !done) return std::unexpected(done.error());
    if (*sound && *mode == std::optional<int64_t>{1}) {
      // Past the table's first erasure: the road of the lower cost.
      FulltextRoad road = FulltextRoad::RowByRow;
      if (forced >= 0) {
        road = static_cast<FulltextRoad>(forced);
      } else {
        auto size = erasure_size(conn, table, list);
        if (!size) return std::unexpected(size.error());
        road = cheaper_fulltext_road(*size);
      }
      if (road == FulltextRoad::RowByRow) continue;
    }
    // The rows leave the stored rows only: the rebuild at the end makes the index of
    // what stays, so the index needs no delete markers of them (which would cost a
    // tokenization of each). It also drops the entries and terms of rows deleted
    // before the table was in secure-delete mode.
    if (auto done = run(conn, table.switch_off); !done) return std::unexpected(done.error());
    auto deleted = conn.execute(table.delete_stored, list);
    if (!deleted) return std::unexpected(deleted.error());
    taken += static_cast<uint64_t>(std::max<int64_t>(*deleted, 0));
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
  auto marked = conn.execute(
      "INSERT INTO _korvane_open_state(key, value) VALUES(?1, '1') ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      kKeysSoundKey);
  if (!marked) return std::unexpected(marked.error());
  return {};
}

}  // namespace korvane
