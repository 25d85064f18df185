// BM25 of a match expression's phrases computed outside FTS5, for the lexical arms' pruned
// heads, exactly as FTS5's bm25() computes it (the same numbers in the same order of
// operations, so the same score to the last bit):
//  - korvane_phrase_rows(table, ?), an FTS5 auxiliary function of the engine's
//    connections, fills the PhraseRows bound as its pointer argument (type
//    kPhraseRowsType): the table's rows and words, and for each phrase of the expression
//    every row it matches (their number is the phrase's row count as bm25() counts it),
//    with the phrase's frequency in the row and the fewest words the row can hold (the end
//    of the phrase's last instance). Called on any one matching row, it reads each
//    phrase's entry list once, and never a row's length. The rows are filled in place
//    (cleared first), so a caller that keeps a PhraseRows keeps their room, which never
//    grows past the rows it may hold (`most_rows`).
//  - A row's length is read from the table's sizes (its "_docsize" table: one varint of
//    words per column), and its score is the sum, in the expression's order, of
//    bm25_term over the phrases it holds (a phrase it does not hold adds an exact zero).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/memory/page_allocator.h"
#include "platform/sqlite/connection.h"

namespace korvane {

inline constexpr char kPhraseRowsType[] = "korvane_phrase_rows";

// A row that holds a phrase.
struct PhraseRow {
  int64_t rowid = 0;
  uint32_t frequency = 0;    // the phrase's instances in the row
  uint32_t fewest_words = 0;  // the row holds at least this many words
};

struct PhraseRows {
  // The most rows all the phrases may hold: past it the function stops reading them and
  // clears `complete`.
  uint64_t most_rows = UINT64_MAX;
  bool complete = false;
  int64_t rows = 0;   // rows of the table
  int64_t words = 0;  // words of every row and column
  // Every phrase's rows, by ascending rowid, phrase after phrase in the expression's
  // order; `ends[p]` is where phrase p's rows end.
  memory::PageVector<PhraseRow> all;
  std::vector<size_t> ends;

  size_t phrase_count() const { return ends.size(); }
  std::span<const PhraseRow> phrase(size_t p) const {
    const size_t from = p == 0 ? 0 : ends[p - 1];
    return {all.data() + from, ends[p] - from};
  }
  size_t capacity_bytes() const { return all.capacity() * sizeof(PhraseRow) + ends.capacity() * sizeof(size_t); }
};

// bm25()'s constants and its inverse document frequency of a phrase that `phrase_rows` of
// `rows` rows match (never below 1e-6).
inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;
// Scores and bounds are sums of up to a few dozen terms, each rounded: a bound must fall
// short of a threshold by more than their rounding.
inline constexpr double kBm25BoundMargin = 1e-9;
double bm25_idf(int64_t rows, int64_t phrase_rows);

// What one phrase adds to the BM25 (in the positive sense) of a row of `words` words that
// holds it `frequency` times, as bm25() computes it. It shrinks as the row grows, so at the
// fewest words a row can hold it bounds what the phrase adds to that row.
inline double bm25_term(double idf, double frequency, double words, double average_length) {
  constexpr double k1 = kBm25K1;
  constexpr double b = kBm25B;
  return idf * ((frequency * (k1 + 1.0)) / (frequency + k1 * (1 - b + b * words / average_length)));
}

// The words of a row, from its record in the table's sizes (the sum of its columns'
// varints, each cut to its low 31 bits as FTS5 reads it), or nothing when the record does
// not hold exactly `columns` varints.
std::optional<int64_t> fts_row_words(std::span<const unsigned char> record, int columns);

// Registers the function on the connection, once (later calls find it there).
sql::SqlResult<void> register_phrase_scoring(sql::Connection& connection);

}  // namespace korvane
