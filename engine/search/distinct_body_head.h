// The head of a lexical arm as its rows arrive in any order: the accepted rows in the
// arm's order (score, then write cursor) up to the row that brings the distinct bodies to
// the count asked for, copies of a body included. A row that falls past that row is let go
// at once: it can never come back, since rows that arrive later only move the end of the
// head forward in the order. So the head holds its own rows and nothing more.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/search/search_hit.h"

namespace korvane {

// A row of the head: its score's place in the total order of doubles (rank_order_head.h)
// and its hit.
struct HeadRow {
  int64_t key = 0;
  SearchHit hit;
};

class DistinctBodyHead {
 public:
  explicit DistinctBodyHead(uint64_t bodies) : bodies_(bodies) {}

  // Whether the head holds its count of distinct bodies; then it ends with the row that
  // completed them.
  bool full() const { return full_; }
  // The last row's key and write cursor (of a full head).
  int64_t end_key() const { return rows_.back().key; }
  uint64_t end_cursor() const { return rows_.back().hit.write_cursor; }
  // The worst score of a full head, positive (BM25 in the sense where more is better).
  double threshold() const { return -rows_.back().hit.score; }
  // Whether a row of this key and write cursor would come before the end of a full head
  // (any row would enter one that is not full).
  bool would_enter(int64_t key, uint64_t write_cursor) const {
    if (!full_) return true;
    return key != end_key() ? key < end_key() : write_cursor < end_cursor();
  }

  // Takes the rows into the head, in order, and lets go of every row past the one that
  // now completes the distinct bodies.
  void add(std::vector<HeadRow>& rows);

  size_t size() const { return rows_.size(); }
  // The bytes the head's rows hold (their hits' texts included).
  size_t bytes() const { return bytes_; }
  std::vector<SearchHit> take();

 private:
  uint64_t bodies_;
  std::vector<HeadRow> rows_;
  std::vector<size_t> body_hashes_;  // rows_[i]'s body, hashed
  bool full_ = false;
  size_t bytes_ = 0;
};

// The bytes a hit holds: the record and its texts.
size_t hit_bytes(const SearchHit& hit);

}  // namespace korvane
