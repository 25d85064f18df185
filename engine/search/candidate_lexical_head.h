// The head of a lexical arm among the few rows a filter can keep (filter_candidates.h),
// without reading the other matches whole: every phrase's rows are counted once in the
// index (each phrase's row count enters its BM25 weight, as bm25() counts it), and only the
// candidates' own frequencies and lengths are taken along the way. Each candidate that
// the query matches is scored exactly as bm25() scores it (phrase_scoring.h), the
// candidates are ordered as the arm orders every match (score, then write cursor) and read
// whole in that order through the arm's own statement (its view and joins) and acceptor (the
// whole filter), up to the row that completes the head. Since every row the filter keeps
// is a candidate, the head is the head of ranking every match with the filter checked on
// each row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/search/lexical_arms.h"
#include "engine/search/pruned_lexical_head.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// One arm's statements over its full-text table.
struct CandidateHeadStatements {
  // The table's stored rows of the write cursors listed in the JSON array ?1: rowid, then
  // write cursor.
  std::string rowids;
  // One row for an expression bound as ?1 that matches anything; it fills the candidates'
  // phrase counts bound as ?2 (korvane_candidate_phrases).
  std::string phrases;
  // The arm's rows of the rowids listed in ?1, as PrunedHeadStatements::rows reads them.
  std::string rows;
  bool with_instant = true;
};

// The head of `reach` accepted rows among the rows of the write cursors `cursors`, or
// nothing when this query cannot be scored here (its expression is not an OR of its
// phrases, or a statement is one SQLite refuses: the arm then reads as without
// candidates). An error of `accept`, or of the file, is returned.
sql::SqlResult<std::optional<std::vector<SearchHit>>> candidate_lexical_head(
    sql::Connection& connection, const CandidateHeadStatements& statements, const LexicalInput& input,
    std::span<const int64_t> cursors, const LexicalReach& reach, const LexicalRowReader& read_row,
    const HitAcceptor& accept);

// For tests and benchmarks: how many heads, since the process started, were read from
// candidate rows.
uint64_t candidate_heads_read();

}  // namespace korvane
