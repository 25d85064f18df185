// The rows that may enter a pruned lexical head (pruned_lexical_head.h), made from the
// query's phrases' rows: each candidate holds its rowid, the phrases it holds with their
// frequencies, and the most it can score (its bound, the BM25 of its phrases at the fewest
// words it can hold). Phrases are built rarest first, a few at a time, until the rows of
// the highest bounds can make a head; then only the rows that may still reach the head's
// threshold become candidates.
//
// Everything here is in proportion to the phrases' rows and never past them: a candidate
// takes 16 bytes, each phrase it holds 8, the list of candidates not scored yet 4 a
// candidate; with the phrases' own rows (16 bytes each) at most kHeadBytesPerPhraseRow
// bytes per row of the phrases. The arrays live in a CandidateArrays that a reader thread
// keeps from one head to the next.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/search/phrase_scoring.h"
#include "platform/memory/page_allocator.h"

namespace korvane {

// A row that may enter the head: the phrases it holds are entries first .. (the next
// candidate's first, or the end of the entries), and it scores at most `bound` (rounded
// up to a float).
struct Candidate {
  int64_t rowid = 0;
  float bound = 0;
  uint32_t first = 0;
};

// A phrase a candidate holds, and how often.
struct CandidateEntry {
  uint32_t phrase = 0;
  uint32_t frequency = 0;
};

struct CandidateArrays {
  memory::PageVector<Candidate> candidates;
  memory::PageVector<CandidateEntry> entries;
  memory::PageVector<uint32_t> pool;  // the candidates not scored yet

  void clear() {
    candidates.clear();
    entries.clear();
    pool.clear();
  }
  size_t capacity_bytes() const {
    return candidates.capacity() * sizeof(Candidate) + entries.capacity() * sizeof(CandidateEntry) +
           pool.capacity() * sizeof(uint32_t);
  }
};

// The most a head's arrays hold per row of its phrases: the row itself, and at most one
// candidate, one entry and one place in the pool for it.
inline constexpr size_t kHeadBytesPerPhraseRow =
    sizeof(PhraseRow) + sizeof(Candidate) + sizeof(CandidateEntry) + sizeof(uint32_t);

// Whether a row of BM25 at most `bound` falls short of a head whose worst score is
// `threshold` (both positive), by more than the sums' rounding.
inline bool bound_clears(double bound, double threshold) { return bound * (1.0 + kBm25BoundMargin) < threshold; }

class HeadCandidates {
 public:
  // Weighs the phrases of `found` (complete, one list per phrase of the query, rows > 0);
  // the candidates go into `arrays` (cleared).
  HeadCandidates(const PhraseRows& found, CandidateArrays& arrays);

  bool all_built() const { return built_count_ == built_.size(); }
  // Builds the rarest phrases not built yet until the unscored candidates number at least
  // `rows` or every phrase is built: every row that holds one of them (and none built
  // before) becomes a candidate.
  void build_rarest(size_t rows);
  // Makes candidates of the rows, holding no phrase built, that may reach `threshold`
  // (positive): the phrases whose bounds together fall short of it are looked up only for
  // the rows of the others. Every phrase is built then.
  void build_reaching(double threshold);

  memory::PageVector<uint32_t>& pool() { return arrays_.pool; }
  int64_t rowid(uint32_t c) const { return arrays_.candidates[c].rowid; }
  double bound(uint32_t c) const { return arrays_.candidates[c].bound; }
  // Higher bound first, then the candidate made first.
  bool higher(uint32_t a, uint32_t b) const {
    const float x = arrays_.candidates[a].bound, y = arrays_.candidates[b].bound;
    return x != y ? x > y : a < b;
  }
  // The candidate's BM25 (positive) as bm25() computes it for a row of `words` words.
  double score(uint32_t c, double words) const;

 private:
  std::span<const CandidateEntry> entries_of(uint32_t c) const;
  double sum_terms(std::span<const CandidateEntry> held, double words) const;
  bool add(int64_t rowid, std::vector<CandidateEntry>& held, uint32_t fewest_words,
           std::span<const uint32_t> looked, std::vector<size_t>& at);
  void drop_last();
  // Makes candidates of the rows of the phrases `merged` (in rowid order) that hold no
  // phrase built, their other phrases looked up in `looked` (built ones first), unless the
  // bound falls short of `threshold` (the phrases not looked up adding at most `lifted`).
  void merge(std::span<const uint32_t> merged, std::span<const uint32_t> looked, double threshold, double lifted);

  const PhraseRows& found_;
  CandidateArrays& arrays_;
  size_t most_;  // the phrases' rows: no array grows past it
  double average_length_ = 0;
  std::vector<double> idf_;
  std::vector<double> most_term_;  // the most each phrase adds to any one row
  std::vector<bool> built_;
  std::vector<uint32_t> rarest_;  // the phrases, fewest rows first
  size_t built_count_ = 0;        // the first ones of rarest_ are built
};

}  // namespace korvane
