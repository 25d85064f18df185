// BM25 of a chosen run of a match expression's phrases, as two FTS5 auxiliary functions
// of the engine's connections, for the lexical arms' pruned heads:
//  - korvane_phrase_statistics(table, ?) fills the PhraseStatistics bound as its pointer
//    argument (type kPhraseStatisticsType): the table's rows and words, and the rows each
//    phrase of the expression matches, counted in the index as FTS5's bm25() counts them.
//    Called on any one matching row, it reads each phrase's entry list once.
//  - korvane_bm25(table, ?) scores the current row with the Bm25Weights bound as its
//    pointer argument (type kBm25WeightsType): the BM25 of the phrases numbered
//    first_phrase, first_phrase + 1, ... of the running expression, computed as bm25()
//    computes it over an expression of those phrases alone: the same numbers in the same
//    order of operations, so the same score to the last bit. So an expression that ANDs
//    a few rare phrases with the whole query finds only the rows that hold a rare phrase
//    and scores each exactly as the whole query's bm25() would. (A phrase a row does not
//    hold adds an exact zero, so the phrases of a row that holds none of the others may
//    be scored alone, in the query's order.) Given a threshold, it
//    leaves out (NULL) a row that cannot reach it, before reading the row's length.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

inline constexpr char kPhraseStatisticsType[] = "korvane_phrase_statistics";
inline constexpr char kBm25WeightsType[] = "korvane_bm25_weights";

struct PhraseStatistics {
  int64_t rows = 0;                  // rows of the table
  int64_t words = 0;                 // words of every row and column
  std::vector<int64_t> phrase_rows;  // per phrase of the expression, the rows it matches
};

struct Bm25Weights {
  double average_length = 0;  // words per row
  std::vector<double> idf;    // per scored phrase, in the expression's order
  int first_phrase = 0;       // the expression's number of the first scored phrase (more may follow)
  // When above 0: a row whose score cannot reach it (in the positive sense) is not scored
  // (NULL), decided from its phrases' frequencies and places alone, as if it held no word
  // past the last of them, so without reading its length.
  double threshold = 0;
};

// bm25()'s constants and its inverse document frequency of a phrase that `phrase_rows` of
// `rows` rows match (never below 1e-6).
inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;
// Scores and bounds are sums of up to a few hundred terms, each rounded: a bound must fall
// short of a threshold by more than their rounding.
inline constexpr double kBm25BoundMargin = 1e-9;
double bm25_idf(int64_t rows, int64_t phrase_rows);

// The most one phrase adds to a row's BM25 (a row's score in the positive sense): its
// idf times (k1 + 1), which the term frequency part approaches but never reaches.
inline double bm25_phrase_bound(double idf) { return idf * (kBm25K1 + 1.0); }

// The weights of all of the statistics' phrases, the first numbered `first_phrase`.
Bm25Weights bm25_weights(const PhraseStatistics& statistics, int first_phrase);

// Registers both functions on the connection, once (later calls find them there).
sql::SqlResult<void> register_phrase_scoring(sql::Connection& connection);

}  // namespace korvane
