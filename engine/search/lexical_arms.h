// The lexical arms of a search: BM25 over the node bodies (search_index) and over the
// edge bodies (search_index_edges), inside the search's read snapshot. The indexes hold
// each body's text (a JSON body's escapes decoded); a hit carries the body as stored.
//
// An arm reads either every matching row (best BM25 first, ties by write cursor) or only
// the head of that order: the rows up to the one that brings the arm's distinct bodies to
// a given count. Rows whose body repeats one already held stay in the list (each takes a
// place in the fusion), so a head of n distinct bodies fills n fused hits however many
// stored rows share a body.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/search/search_hit.h"
#include "platform/sqlite/connection.h"

namespace korvane {

struct LexicalInput {
  std::string_view fts_query;  // bound as ?1
  int64_t instant = 0;         // bound as ?2 unless out of window
  bool include_out_of_window = false;
  std::span<const std::string> phrases;  // the quoted phrases fts_query ORs, in order
  // When set, every row the acceptor can keep is among these write cursors
  // (filter_candidates.h): the arm scores those rows alone.
  const std::vector<int64_t>* candidates = nullptr;
};

// Decides whether a hit is kept; an SQLite error fails the arm.
using HitAcceptor = std::function<sql::SqlResult<bool>(const SearchHit&)>;

// How far an arm reads: rows up to `bodies` distinct accepted bodies, or every row when
// absent. `rows` (node arm only) puts a LIMIT of that many rows on the statement instead.
struct LexicalReach {
  std::optional<uint64_t> bodies;
  std::optional<uint64_t> rows;
};

// The node arm: current, active (or unjoined) rows valid at the instant, best BM25 first,
// ties by write cursor, each through `accept` when given (so a filter is applied before
// the cut). With candidate rows, only those are scored (candidate_lexical_head.h).
// Otherwise a head is found by scoring only the rows whose bounds can reach it
// (pruned_lexical_head.h) or, when that cannot be done, read in FTS5's rank order, which
// scores every match but reads only the rows it returns; when that fails the arm reads
// the main form (a LEFT JOIN sorted by bm25(), then by write cursor). A main form that cannot be prepared,
// bound or started is an error; there unreadable rows are skipped and a stepping error
// ends the list.
sql::SqlResult<std::vector<SearchHit>> node_lexical_arm(sql::Connection& connection, const LexicalInput& input,
                                                        const LexicalReach& reach, const HitAcceptor& accept);

// The edge arm: current edges valid at the instant, read like the node arm. A statement
// that cannot be prepared or started gives an empty list; an acceptor's error is an error.
sql::SqlResult<std::vector<SearchHit>> edge_lexical_arm(sql::Connection& connection, const LexicalInput& input,
                                                        std::optional<uint64_t> bodies, const HitAcceptor& accept);

}  // namespace korvane
