// The head of a lexical arm found without scoring every matching row.
//
// A query's expression is an OR of phrases, and a common word of it can match a fifth of
// all rows; FTS5 ranks by scoring every matching row. But a phrase adds at most
// idf * (k1 + 1) to a row's BM25, so a row that holds only common phrases, whose bounds
// add up to less than the head's worst score, cannot enter the head (MaxScore pruning):
//  1. The phrases' row counts come from the index (korvane_phrase_statistics); the rarest
//     phrases are "essential", the others' bounds add up to the rest bound.
//  2. Only the rows that hold an essential phrase are read, each scored exactly as the
//     whole query's bm25() scores it (korvane_bm25 over the expression "(essential) AND
//     (query)"), through the arm's own statement, so its view, joins and acceptor apply.
//  3. They are ordered as the arm orders every matching row (score, then write cursor),
//     and the head is cut there: accepted rows up to the one that brings the distinct
//     bodies to the count asked for. Its score is the threshold.
//  4. When the rest bound is below the threshold, no other row can reach the head, which
//     is then exactly the head of ranking every match. Otherwise the next rarest phrases
//     become essential and their rows (those not read yet) are read, until it is.
// When the rows still to read make up much of what every match would cost, or the
// statistics cannot be read, the arm ranks every match as before (no answer here).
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
  // The arm's rows matching ?1, with the view's instant as ?2 when `with_instant`, each
  // scored by korvane_bm25 with the weights bound as ?3, in no order; columns as the
  // arm reads them (body, kind, write_cursor, score, logical_id, source_id).
  std::string scored;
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
