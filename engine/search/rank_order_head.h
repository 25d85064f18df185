// Reading the head of a statement whose rows come in FTS5's rank order (ORDER BY rank:
// the score ascending, equal scores in no set order) so that it equals the head of the
// order "score, then write cursor" that a sort of every matching row would give. FTS5
// scores every match but reads only the rows it returns, so a head costs about what the
// bare match costs, whatever the number of matching rows.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

// A total order of doubles as integers: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline int64_t total_order_key(double value) {
  int64_t bits = std::bit_cast<int64_t>(value);
  bits ^= static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
  return bits;
}

template <class Row>
struct RankedRow {
  Row row;
  double score = 0;
  uint64_t write_cursor = 0;
};

// Reads each row with `read` (the current row as a RankedRow, or an error that ends the
// read) and offers it to `keep` (false leaves it out; an error ends the read) until `full`
// says the rows kept make the head; then keeps every further row tied with the score of
// the row that completed it, and sorts the rows by score (total order) and write cursor.
// The caller cuts the sorted rows.
template <class Row, class Read, class Keep, class Full>
sql::SqlResult<std::vector<RankedRow<Row>>> read_rank_order_head(sql::Statement& stmt, Read&& read, Keep&& keep,
                                                                 Full&& full) {
  std::vector<RankedRow<Row>> rows;
  std::optional<int64_t> boundary;
  while (true) {
    auto step = stmt.step();
    if (!step) return std::unexpected(step.error());
    if (!*step) break;
    sql::SqlResult<RankedRow<Row>> row = read(stmt);
    if (!row) return std::unexpected(row.error());
    const int64_t key = total_order_key(row->score);
    if (boundary && key != *boundary) break;
    sql::SqlResult<bool> kept = keep(*row);
    if (!kept) return std::unexpected(kept.error());
    if (!*kept) continue;
    rows.push_back(std::move(*row));
    if (!boundary && full(rows)) boundary = key;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const RankedRow<Row>& a, const RankedRow<Row>& b) {
    const int64_t ka = total_order_key(a.score);
    const int64_t kb = total_order_key(b.score);
    if (ka != kb) return ka < kb;
    return a.write_cursor < b.write_cursor;
  });
  return rows;
}

}  // namespace korvane
