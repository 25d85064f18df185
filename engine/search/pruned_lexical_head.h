// The head of a lexical arm found without scoring every matching row.
//
// A query's expression is an OR of phrases, and a common word of it can match a fifth of
// all rows; FTS5 ranks by scoring every matching row and sorting them all, reading each
// one's length and stepping the whole expression once per row. But what a phrase adds to
// a row's BM25 shrinks as the row grows, so a row's frequencies and the fewest words it
// can hold (the end of its last match) bound its score before its length is read:
//  1. Every phrase's rows are read once from the index, with their frequencies and
//     places (korvane_phrase_rows), and merged by rowid into candidates, each with its
//     phrases and bound (head_candidates.h), the rarest phrases first.
//  2. The candidates of the highest bounds are scored exactly as bm25() scores them
//     (their lengths read from the table's sizes), and read whole, best score first, a
//     batch of rowids at a time, through the arm's own statement (so its view and joins
//     apply) and its acceptor, into the head (distinct_body_head.h): the accepted rows in
//     the arm's order (score, then write cursor) up to the one that brings the distinct
//     bodies to the count asked for. Its score is the threshold. Without a full head,
//     four times as many rows are scored, up to every row.
//  3. The candidates whose bounds reach the threshold are scored, highest bound first, a
//     slice at a time; only the rows whose score reaches the threshold are read whole, and
//     of those tied with it only the ones whose write cursor (read alone first) comes
//     before the head's last row. The threshold rises as rows enter. A row whose bound
//     falls short of it cannot enter the head and is never scored. The head is then
//     exactly the head of ranking every match.
// A search holds the phrases' rows and its candidates (at most kHeadBytesPerPhraseRow
// bytes per row of the phrases, so at most kMostHeadArrayBytes), one slice of scored rows
// and the head's own rows; a row read whole that does not enter the head is let go at
// once. The large arrays take pages of their own, handed back to the system when freed; a
// reader thread keeps up to kKeptHeadBytes of them for its next search.
// When the rows cannot be read (the function, a statement or a size record fails), or the
// query's phrases hold more than kMostPhraseRows rows, the arm ranks every match as before
// (no answer here).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/search/head_candidates.h"
#include "engine/search/lexical_arms.h"
#include "engine/search/search_hit.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// One arm's statements over its full-text table.
struct PrunedHeadStatements {
  // One row for an expression bound as ?1 that matches anything; it fills the PhraseRows
  // bound as ?2.
  std::string phrase_rows;
  // The rowid and size record of each of the table's rowids listed in the JSON array ?1.
  std::string sizes;
  // The table's columns, as many as a size record holds.
  int columns = 0;
  // The rowid and write cursor of each of the table's rowids listed in the JSON array ?1.
  std::string cursors;
  // The arm's rows of the table's rowids listed in the JSON array ?1, with the view's
  // instant as ?2 when `with_instant`: none for a row the arm's joins or view leave out,
  // a NULL body for a row whose node row is gone (never a hit);
  // columns as the arm reads them (body, kind, write_cursor, a number in place of the
  // score, logical_id, source_id), then the rowid.
  std::string rows;
  bool with_instant = true;
};

// A row of `rows` as a hit, or nothing when a column cannot be read.
using LexicalRowReader = std::function<std::optional<SearchHit>(const sql::Statement&)>;

// The head of `bodies` distinct accepted bodies of the arm whose query `input` is (its
// expression and quoted phrases), or nothing when this query is not pruned (see above).
// An error of `accept` is returned; any other failure means nothing.
sql::SqlResult<std::optional<std::vector<SearchHit>>> pruned_lexical_head(
    sql::Connection& connection, const PrunedHeadStatements& statements, const LexicalInput& input, uint64_t bodies,
    const LexicalRowReader& read_row, const HitAcceptor& accept);

// The most rows a query's phrases may hold for its head to be pruned, and so the most
// bytes a head's arrays take; and the room a reader thread keeps for its next search.
inline constexpr uint64_t kMostPhraseRows = 1'250'000;
inline constexpr size_t kMostHeadArrayBytes = kMostPhraseRows * kHeadBytesPerPhraseRow;
inline constexpr size_t kKeptHeadBytes = size_t{16} << 20;
// Candidates are scored this many at a time, and rows read whole this many at a time.
inline constexpr size_t kHeadSliceRows = 1024;
inline constexpr size_t kHeadReadBatch = 64;

// For tests and benchmarks only: with false, every arm ranks every match (process-wide).
void set_lexical_pruning(bool enabled);

// For tests only: the most rows a query's phrases may hold for its head to be pruned
// (process-wide); nothing restores the built-in limit.
void set_lexical_pruning_row_limit(std::optional<uint64_t> rows);

// For tests and benchmarks: how many heads, since the process started, were found by
// pruning and how many were left to ranking every match; and in the pruned ones, how many
// rows of their phrases were read from the index, how many rows were scored (their
// lengths read), how many had their write cursor read alone (rows tied with a full
// head's last row) and how many were read whole; and the most one head held at once: its
// arrays' room in bytes, and hits (with their bytes) in its head and its batch being read.
struct LexicalPruningCounts {
  uint64_t pruned = 0;
  uint64_t not_pruned = 0;
  uint64_t phrase_rows = 0;
  uint64_t rows_scored = 0;
  uint64_t cursors_read = 0;
  uint64_t rows_read = 0;
  uint64_t most_array_bytes = 0;
  uint64_t most_hits = 0;
  uint64_t most_hit_bytes = 0;
};
LexicalPruningCounts lexical_pruning_counts();
// For tests: sets the most one head held back to zero.
void reset_lexical_pruning_peaks();

}  // namespace korvane
