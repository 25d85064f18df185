#include "schema/fulltext_tables.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "platform/sqlite/varint.h"

namespace korvane::schema {

namespace {

// Statement texts are spelled out so that no table name is assembled at run time. The
// stored rows keep the columns in declaration order as c0, c1, ...; the "_docsize" table
// keeps each row's words per column, the record 1 of the "_data" table the table's row
// count and words per column (FTS5 keeps both exact), and its record 10 the structure of
// the index: its levels and segments with their pages.
constexpr std::array<FulltextTable, 4> kTables = {{
    {"SELECT v FROM search_index_config WHERE k = 'secure-delete'",
     "SELECT 1 FROM search_index_content LIMIT 1",
     "INSERT INTO search_index(search_index) VALUES('rebuild')",
     "INSERT INTO search_index(search_index, rank) VALUES('secure-delete', 1)",
     "INSERT INTO search_index(search_index, rank) VALUES('secure-delete', 0)",
     "CREATE INDEX IF NOT EXISTS search_index_content_write_cursor ON search_index_content(c2)",
     "SELECT sz FROM search_index_docsize WHERE id IN (SELECT id FROM search_index_content WHERE c2 IN "
     "(SELECT value FROM json_each(?1)))",
     "DELETE FROM search_index_content WHERE c2 IN (SELECT value FROM json_each(?1))",
     "SELECT block FROM search_index_data WHERE id = 1",
     "SELECT block FROM search_index_data WHERE id = 10"},
    {"SELECT v FROM search_index_v2_config WHERE k = 'secure-delete'",
     "SELECT 1 FROM search_index_v2_content LIMIT 1",
     "INSERT INTO search_index_v2(search_index_v2) VALUES('rebuild')",
     "INSERT INTO search_index_v2(search_index_v2, rank) VALUES('secure-delete', 1)",
     "INSERT INTO search_index_v2(search_index_v2, rank) VALUES('secure-delete', 0)",
     "CREATE INDEX IF NOT EXISTS search_index_v2_content_write_cursor ON search_index_v2_content(c3)",
     "SELECT sz FROM search_index_v2_docsize WHERE id IN (SELECT id FROM search_index_v2_content WHERE c3 IN "
     "(SELECT value FROM json_each(?1)))",
     "DELETE FROM search_index_v2_content WHERE c3 IN (SELECT value FROM json_each(?1))",
     "SELECT block FROM search_index_v2_data WHERE id = 1",
     "SELECT block FROM search_index_v2_data WHERE id = 10"},
    {"SELECT v FROM search_index_edges_config WHERE k = 'secure-delete'",
     "SELECT 1 FROM search_index_edges_content LIMIT 1",
     "INSERT INTO search_index_edges(search_index_edges) VALUES('rebuild')",
     "INSERT INTO search_index_edges(search_index_edges, rank) VALUES('secure-delete', 1)",
     "INSERT INTO search_index_edges(search_index_edges, rank) VALUES('secure-delete', 0)",
     "CREATE INDEX IF NOT EXISTS search_index_edges_content_write_cursor ON search_index_edges_content(c2)",
     "SELECT sz FROM search_index_edges_docsize WHERE id IN (SELECT id FROM search_index_edges_content WHERE c2 IN "
     "(SELECT value FROM json_each(?1)))",
     "DELETE FROM search_index_edges_content WHERE c2 IN (SELECT value FROM json_each(?1))",
     "SELECT block FROM search_index_edges_data WHERE id = 1",
     "SELECT block FROM search_index_edges_data WHERE id = 10"},
    {"SELECT v FROM property_search_index_config WHERE k = 'secure-delete'",
     "SELECT 1 FROM property_search_index_content LIMIT 1",
     "INSERT INTO property_search_index(property_search_index) VALUES('rebuild')",
     "INSERT INTO property_search_index(property_search_index, rank) VALUES('secure-delete', 1)",
     "INSERT INTO property_search_index(property_search_index, rank) VALUES('secure-delete', 0)",
     "CREATE INDEX IF NOT EXISTS property_search_index_content_write_cursor ON property_search_index_content(c2)",
     "SELECT sz FROM property_search_index_docsize WHERE id IN (SELECT id FROM property_search_index_content WHERE "
     "c2 IN (SELECT value FROM json_each(?1)))",
     "DELETE FROM property_search_index_content WHERE c2 IN (SELECT value FROM json_each(?1))",
     "SELECT block FROM property_search_index_data WHERE id = 1",
     "SELECT block FROM property_search_index_data WHERE id = 10"},
}};

// The costs of the two roads, in the time a rebuild spends on one word of a small index,
// its rows and columns aside (about 0.07 us where bench_erasure_road measured them, on
// notes and papers at 20,000 to 1,000,000 rows; the constants hold on that machine, but
// each road's growth has its cause).
//  - A secure delete of a row takes each of its distinct words (terms) out of the index:
//    it looks the term up in every segment (the term's leaf and, for a long entry list,
//    its page index, then walks to the row) and rewrites the leaf that holds the row. Its
//    cost is one part per term and one per term and segment, which grows with the pages of
//    the index (deeper trees, and pages ever farther from the processor's caches): as
//    their 0.35 power. The distinct terms of a column of n words are estimated by Heaps'
//    law, min(n, 2.6 n^0.7) (fitted on English prose: 0.93 n at 24 words, 0.52 n at 250).
//  - A rebuild reads each row that stays, tokenizes each of its columns that hold words
//    (an unindexed or always empty one costs little) and indexes the words: a cost per
//    row, per row and column, and per word, again for each level its segments are merged
//    through (four segments of a level make one of the next), from the in-memory batches
//    of about 175,000 words it writes.
constexpr double kRowByRowPerTerm = 171.0;
constexpr double kRowByRowPerTermSegment = 9.1;  // in an index of kIndexPagesBase pages
constexpr double kIndexPagesBase = 1000.0;
constexpr double kIndexPagesGrowth = 0.35;
constexpr double kHeapsFactor = 2.6;
constexpr double kHeapsPower = 0.7;
constexpr double kRebuildPerRow = 8.0;
constexpr double kRebuildPerRowColumn = 16.0;  // per column that holds words
constexpr double kRebuildPerWord = 1.0;
constexpr double kRebuildPerWordLevel = 0.64;
constexpr double kRebuildBatchWords = 175'000.0;

// The distinct terms of a column of `words` words.
double distinct_terms(uint64_t words) {
  const double n = static_cast<double>(words);
  return std::min(n, kHeapsFactor * std::pow(n, kHeapsPower));
}

// Adds the words of an erased row, and its distinct terms, from its "_docsize" record (the
// words of each column).
void add_row_words(std::span<const uint8_t> record, FulltextErasureSize& size) {
  size_t at = 0;
  while (auto words = sql::read_varint(record, at)) {
    size.erased_words += *words;
    size.erased_terms += distinct_terms(*words);
  }
}

// The segments of an index and their leaf pages, from its structure record: a 4-byte
// cookie, a 4-byte mark of the second format (whose segments carry five more numbers),
// the counts of levels and segments and a write counter, then per level two counts and
// per segment its id and first and last leaf page. A short record gives what it holds.
void read_structure(std::span<const uint8_t> record, FulltextErasureSize& size) {
  constexpr std::array<uint8_t, 4> kSecondFormat = {0xFF, 0x00, 0x00, 0x01};
  if (record.size() < 4) return;
  size_t at = 4;
  const bool second = record.size() >= 8 && std::equal(kSecondFormat.begin(), kSecondFormat.end(), record.begin() + 4);
  if (second) at = 8;
  const uint64_t levels = sql::read_varint(record, at).value_or(0);
  size.segments = sql::read_varint(record, at).value_or(0);
  sql::read_varint(record, at);  // the write counter
  for (uint64_t level = 0; level < levels && at < record.size(); ++level) {
    sql::read_varint(record, at);  // segments being merged
    const uint64_t in_level = sql::read_varint(record, at).value_or(0);
    for (uint64_t segment = 0; segment < in_level && at < record.size(); ++segment) {
      sql::read_varint(record, at);  // id
      const uint64_t first = sql::read_varint(record, at).value_or(0);
      const uint64_t last = sql::read_varint(record, at).value_or(0);
      if (last >= first) size.leaf_pages += last - first + 1;
      for (int skipped = 0; second && skipped < 5; ++skipped) sql::read_varint(record, at);
    }
  }
}

}  // namespace

std::span<const FulltextTable> fulltext_tables() { return kTables; }

double row_by_row_cost(const FulltextErasureSize& size) {
  const double pages = static_cast<double>(size.leaf_pages) / kIndexPagesBase;
  const double per_segment = kRowByRowPerTermSegment * std::pow(pages, kIndexPagesGrowth);
  return size.erased_terms * (kRowByRowPerTerm + per_segment * static_cast<double>(size.segments));
}

double rebuild_cost(const FulltextErasureSize& size) {
  const double kept_rows = static_cast<double>(size.table_rows - std::min(size.table_rows, size.erased_rows));
  const double kept_words = static_cast<double>(size.table_words - std::min(size.table_words, size.erased_words));
  const double batches = static_cast<double>(size.table_words) / kRebuildBatchWords;
  const double levels = batches > 1.0 ? std::log(batches) / std::log(4.0) : 0.0;
  const double per_row = kRebuildPerRow + kRebuildPerRowColumn * static_cast<double>(size.columns);
  return kept_rows * per_row + kept_words * kRebuildPerWord * (1.0 + kRebuildPerWordLevel * levels);
}

FulltextRoad cheaper_fulltext_road(const FulltextErasureSize& size) {
  return rebuild_cost(size) < row_by_row_cost(size) ? FulltextRoad::Rebuild : FulltextRoad::RowByRow;
}

sql::SqlResult<FulltextErasureSize> fulltext_size(sql::Connection& conn, const FulltextTable& table,
                                                 sql::Statement& erased_sizes) {
  FulltextErasureSize size;
  while (true) {
    auto row = erased_sizes.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ++size.erased_rows;
    add_row_words(erased_sizes.column_blob(0), size);
  }
  auto totals = conn.prepare_cached(table.totals);
  if (!totals) return std::unexpected(totals.error());
  auto row = totals->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    const std::vector<uint8_t> record = totals->column_blob(0);
    size_t at = 0;
    size.table_rows = sql::read_varint(record, at).value_or(0);
    while (auto words = sql::read_varint(record, at)) {
      size.table_words += *words;
      if (*words != 0) ++size.columns;  // an unindexed column holds none
    }
  }
  auto structure = conn.prepare_cached(table.structure);
  if (!structure) return std::unexpected(structure.error());
  row = structure->step();
  if (!row) return std::unexpected(row.error());
  if (*row) read_structure(structure->column_blob(0), size);
  // An erased row is one of the table's: the counts agree whatever the record says.
  size.table_rows = std::max(size.table_rows, size.erased_rows);
  size.table_words = std::max(size.table_words, size.erased_words);
  return size;
}

sql::SqlResult<void> rebuild_in_secure_delete_mode(sql::Connection& conn, const FulltextTable& table) {
  if (auto done = conn.execute(table.rebuild); !done) return std::unexpected(done.error());
  if (auto done = conn.execute(table.switch_on); !done) return std::unexpected(done.error());
  return {};
}

sql::SqlResult<void> start_empty_tables_in_secure_delete_mode(sql::Connection& conn) {
  bool all_empty = true;
  for (const FulltextTable& table : kTables) {
    auto holds = conn.query_int64(table.holds_rows);
    if (!holds) return std::unexpected(holds.error());
    if (holds->has_value()) {
      all_empty = false;
      continue;
    }
    if (auto done = rebuild_in_secure_delete_mode(conn, table); !done) return done;
  }
  if (!all_empty) return {};
  return mark_fulltext_keys_sound(conn);
}

sql::SqlResult<void> mark_fulltext_keys_sound(sql::Connection& conn) {
  auto marked = conn.execute(
      "INSERT INTO _korvane_open_state(key, value) VALUES(?1, '1') ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      kFulltextKeysSoundKey);
  if (!marked) return std::unexpected(marked.error());
  return {};
}

}  // namespace korvane::schema
