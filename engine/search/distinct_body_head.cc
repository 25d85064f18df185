/*
 * Keeps a lexical arm's head as rows arrive in batches. add sorts each batch, merges it with the
 * held rows, cuts the merged run after the row at which the distinct bodies reach the count, and
 * recomputes the byte total. A hash of each body is kept beside its row, so held rows are not
 * hashed again on the next merge. take moves the hits out and empties the rows.
 */
#include "engine/search/distinct_body_head.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <unordered_set>

namespace korvane {

namespace {

// Lower key first; on equal keys, the lower write cursor first.
bool in_order(const HeadRow& a, const HeadRow& b) {
  return a.key != b.key ? a.key < b.key : a.hit.write_cursor < b.hit.write_cursor;
}

size_t hash_body(const std::string& body) { return std::hash<std::string_view>{}(body); }

}  // namespace

size_t hit_bytes(const SearchHit& hit) {
  return sizeof(HeadRow) + hit.id.capacity() + hit.kind.capacity() + hit.body.capacity() +
         (hit.source_id ? hit.source_id->capacity() : 0);
}

void DistinctBodyHead::add(std::vector<HeadRow>& rows) {
  if (rows.empty()) return;
  std::stable_sort(rows.begin(), rows.end(), in_order);
  // Both runs sorted: merge them, keeping each row's body hash beside it.
  std::vector<HeadRow> merged;
  std::vector<size_t> hashes;
  merged.reserve(rows_.size() + rows.size());
  hashes.reserve(rows_.size() + rows.size());
  size_t a = 0, b = 0;
  while (a < rows_.size() || b < rows.size()) {
    // On a tie the held row goes first, so rows already in the head keep their place before equal
    // newcomers.
    if (b == rows.size() || (a < rows_.size() && !in_order(rows[b], rows_[a]))) {
      hashes.push_back(body_hashes_[a]);
      merged.push_back(std::move(rows_[a++]));
    } else {
      hashes.push_back(hash_body(rows[b].hit.body));
      merged.push_back(std::move(rows[b++]));
    }
  }
  rows.clear();
  // The end: the row that brings the distinct bodies to the count.
  const auto same_hash = [&](size_t i) { return hashes[i]; };
  const auto same_body = [&](size_t i, size_t j) { return merged[i].hit.body == merged[j].hit.body; };
  // Indices are hashed by their stored body hash, but equality compares the bodies, so two bodies
  // that share a hash still count as distinct.
  std::unordered_set<size_t, decltype(same_hash), decltype(same_body)> seen(merged.size(), same_hash, same_body);
  size_t end = merged.size();
  // Reset on every add: with fewer distinct bodies than the count, every merged row is kept and
  // the head is not full.
  full_ = false;
  for (size_t i = 0; i < merged.size(); ++i) {
    if (!seen.insert(i).second) continue;
    // With a count of 2 and bodies A, A, B, C, B completes the count at i = 2, so end = 3 and A,
    // A, B stay.
    if (seen.size() >= bodies_) {
      end = i + 1;
      full_ = true;
      break;
    }
  }
  merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(end), merged.end());
  hashes.resize(end);
  rows_ = std::move(merged);
  body_hashes_ = std::move(hashes);
  // Summed from scratch over the rows that were kept.
  bytes_ = std::accumulate(rows_.begin(), rows_.end(), size_t{0},
                           [](size_t sum, const HeadRow& row) { return sum + hit_bytes(row.hit); });
}

std::vector<SearchHit> DistinctBodyHead::take() {
  std::vector<SearchHit> hits;
  hits.reserve(rows_.size());
  for (HeadRow& row : rows_) hits.push_back(std::move(row.hit));
  rows_.clear();
  body_hashes_.clear();
  bytes_ = 0;
  return hits;
}

}  // namespace korvane
