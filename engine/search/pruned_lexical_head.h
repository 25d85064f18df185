// The head of a lexical arm found without scoring every matching row.
//
// A query's expression is an OR of phrases, and a common word of it can match a fifth of
// all rows; FTS5 ranks by scoring every matching row and sorting them all. But a phrase
// adds at most idf * (k1 + 1) to a row's BM25, so a row that holds only common phrases,
// whose bounds add up to less than the head's worst score, cannot enter the head
// (MaxScore pruning):
//  1. The phrases' row counts come from the index (korvane_phrase_statistics), ordered
//     rarest first.
//  2. The rows of the rarest phrases are found and scored exactly as the whole query's
//     bm25() scores them (korvane_bm25 over "(rare) AND (query)").
//  3. The rows found are ordered as the arm orders every matching row (score, then write
//     cursor) and read whole in that order, a batch of rowids at a time, through the arm's
//     own statement (so its view and joins apply) and its acceptor, up to the accepted row
//     that brings the distinct bodies to the count asked for. Its score is the threshold.
//  4. When the bounds of the phrases not read add up to less than the threshold, no other
//     row can enter the head, which is then exactly the head of ranking every match.
//     Otherwise the rows of the next rarest phrases that the threshold still needs are
//     read (those holding no phrase read before), with the whole query while they are few;
//     else all the phrases left are read at once without it ("(left) NOT (read)": a row
//     holding none of the phrases read scores what its phrases left score), in slices of
//     rowids after each of which the threshold rises. A row whose phrases cannot reach the
//     threshold at the fewest words it can hold is left out before its length is read.
// When the first round alone would read most of the phrases' rows, or the statistics
// cannot be read, the arm ranks every match as before (no answer here).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/search/lexical_arms.h"
#include "engine/search/search_hit.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// One arm's statements over its full-text table.
struct PrunedHeadStatements {
  // One row for an expression bound as ?1 that matches anything; it fills the
  // PhraseStatistics bound as ?2.
  std::string statistics;
  // The rowid and the korvane_bm25 score (weights bound as ?2) of every row of the table
  // matching ?1, in no order.
  std::string scored;
  // The same for the rows whose rowids lie in ?3..?4.
  std::string scored_between;
  // One row: the table's smallest and largest rowid.
  std::string rowid_span;
  // The arm's rows of the table's rowids listed in the JSON array ?1, with the view's
  // instant as ?2 when `with_instant`: none for a row the arm's joins or view leave out,
  // a NULL body for a row whose node row is gone (never a hit);
  // columns as the arm reads them (body, kind, write_cursor, a number in place of the
  // score, logical_id, source_id), then the rowid.
  std::string rows;
  bool with_instant = true;
};

// A row of `scored` as a hit, or nothing when a column cannot be read.
using LexicalRowReader = std::function<std::optional<SearchHit>(const sql::Statement&)>;

// The head of `bodies` distinct accepted bodies of the arm whose query `input` is (its
// expression and quoted phrases), or nothing when this query is not pruned (see above).
// An error of `accept` is returned; any other failure means nothing.
sql::SqlResult<std::optional<std::vector<SearchHit>>> pruned_lexical_head(
    sql::Connection& connection, const PrunedHeadStatements& statements, const LexicalInput& input, uint64_t bodies,
    const LexicalRowReader& read_row, const HitAcceptor& accept);

// For tests and benchmarks only: with false, every arm ranks every match (process-wide).
void set_lexical_pruning(bool enabled);

// For tests and benchmarks: how many heads, since the process started, were found by
// pruning and how many were left to ranking every match.
struct LexicalPruningCounts {
  uint64_t pruned = 0;
  uint64_t not_pruned = 0;
};
LexicalPruningCounts lexical_pruning_counts();

}  // namespace korvane
