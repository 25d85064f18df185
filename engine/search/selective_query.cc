/*
 * Picks the phrases a full-text match ranks with. Short lists pass through unchanged. Longer ones
 * are cut to the first kMaxWeighedPhrases, each phrase's matching rows are counted in every table
 * up to kPhraseCountCap, and the kMaxRankedPhrases rarest are kept in query order.
 */
#include "engine/search/selective_query.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "query/text_query.h"

namespace korvane {

namespace {

// Adds to `counts` the number of rows of `table` each phrase matches, up to the cap;
// false (and `counts` unchanged) when the table cannot be read.
bool add_table_counts(sql::Connection& connection, std::string_view table, std::span<const std::string> phrases,
                      std::vector<int64_t>& counts) {
  const std::string t(table);
  // The table name is spliced into the SQL, so one cached statement exists per table; the inner
  // LIMIT stops each count at kPhraseCountCap, so a common phrase counts exactly the cap.
  auto stmt = connection.prepare_cached("SELECT count(*) FROM (SELECT 1 FROM " + t + " WHERE " + t +
                                        " MATCH ?1 LIMIT " + std::to_string(kPhraseCountCap) + ")");
  if (!stmt) return false;
  // Counts go to a scratch vector and are added only after every phrase stepped, so a failure
  // midway leaves `counts` untouched.
  std::vector<int64_t> added(phrases.size(), 0);
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (!stmt->reset() || !stmt->bind_text(1, phrases[i])) return false;
    auto row = stmt->step();
    if (!row || !*row) {
      (void)stmt->reset();
      return false;
    }
    added[i] = stmt->column_int64(0);
  }
  (void)stmt->reset();
  for (size_t i = 0; i < phrases.size(); ++i) counts[i] += added[i];
  return true;
}

}  // namespace

std::string selective_match_expression(sql::Connection& connection, std::span<const std::string> phrases,
                                       std::span<const std::string_view> tables) {
  return query::join_query_phrases(selective_phrases(connection, phrases, tables));
}

std::vector<std::string> selective_phrases(sql::Connection& connection, std::span<const std::string> phrases,
                                           std::span<const std::string_view> tables) {
  if (phrases.size() <= kMaxRankedPhrases) return {phrases.begin(), phrases.end()};
  phrases = phrases.first(std::min(phrases.size(), kMaxWeighedPhrases));
  std::vector<int64_t> counts(phrases.size(), 0);
  // A table that cannot be read adds nothing; with none readable every count is zero, all ranks
  // tie and the stable sort keeps the first phrases.
  for (std::string_view table : tables) (void)add_table_counts(connection, table, phrases, counts);
  std::vector<size_t> order(phrases.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Counts 3, 0, 4096 give ranks 3, max, 4096, so the order becomes 0, 2, 1: an unmatched phrase
  // goes last.
  auto rank = [&](size_t i) { return counts[i] == 0 ? std::numeric_limits<int64_t>::max() : counts[i]; };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank(a) < rank(b); });
  // This branch only runs with more than kMaxRankedPhrases phrases, so the resize only drops
  // indices.
  order.resize(kMaxRankedPhrases);
  // Sorting the kept indices puts the phrases back in query order.
  std::sort(order.begin(), order.end());
  std::vector<std::string> kept;
  kept.reserve(order.size());
  for (size_t i : order) kept.push_back(phrases[i]);
  return kept;
}

}  // namespace korvane
