// The lexical arms of a search: BM25 over the node bodies (search_index) and over the
// edge bodies (search_index_edges), inside the search's read snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/search/search_hit.h"
#include "platform/sqlite/connection.h"

namespace korvane {

struct LexicalInput {
  std::string_view fts_query;  // bound as ?1
  int64_t instant = 0;         // bound as ?2 unless out of window
  bool include_out_of_window = false;
};

// Decides whether a hit is kept; an SQLite error fails the arm.
using HitAcceptor = std::function<sql::SqlResult<bool>(const SearchHit&)>;

// The node arm in its main form: current, active (or unjoined) rows valid at the instant,
// best BM25 first, ties by write cursor. Each row goes through `accept` (when given) and
// the arm stops once `keep` rows were accepted, so a filter is applied before the cut.
// A statement that cannot be prepared, bound or started is an error; unreadable rows
// are skipped and a stepping error ends the list.
sql::SqlResult<std::vector<SearchHit>> node_lexical_arm(sql::Connection& connection, const LexicalInput& input,
                                                        std::optional<uint64_t> keep, const HitAcceptor& accept);

// The node arm read through FTS5's own rank order: the first k rows and every row tied
// with the k-th score, sorted by score (total order of doubles) and write cursor, cut to
// k. Any failure (also an unreadable row) is reported so the caller can fall back.
sql::SqlResult<std::vector<SearchHit>> node_lexical_rank_form(sql::Connection& connection, const LexicalInput& input,
                                                              uint64_t k);

// True when the edge FTS table has no row (an error when it cannot be read).
sql::SqlResult<bool> edge_index_is_empty(sql::Connection& connection);

// The edge arm: current edges valid at the instant. A statement that cannot be prepared
// or started gives an empty list, never an error.
std::vector<SearchHit> edge_lexical_arm(sql::Connection& connection, const LexicalInput& input);

}  // namespace korvane
