/*
 * Fuses hit lists by summing weighted reciprocal-rank contributions per distinct body, then
 * optionally nudges fused scores by recency and by looked-up importance and confidence.
 * fuse_three_arms feeds its lists in turn into one entry vector and a body index of views into
 * those entries. Both reweights rescale scores in place and re-sort stably.
 */
#include "engine/search/rank_fusion.h"

#include <algorithm>
#include <string_view>

namespace korvane {

namespace {

struct Entry {
  SearchHit hit;
  double fused = 0.0;
  uint64_t seq = 0;
  // Set only for entries created while reading list 1; it breaks fused-score ties in their favour.
  bool first_arm = false;
  int last_list = 0;  // the list that last added to `fused`
};

// Entries of the bodies met so far, found by body. The views point into the entries'
// own hits: the entries are reserved for every element up front, so they never move
// while the index is in use.
using BodyIndex = std::unordered_map<std::string_view, size_t>;

// A body adds its best (first) position in a list once: a later copy in the same list
// still takes its position, and adds nothing.
void consume(std::vector<SearchHit>& list, int list_number, double weight, std::vector<Entry>& entries,
             BodyIndex& index) {
  const bool first_arm = list_number == 1;
  for (size_t i = 0; i < list.size(); ++i) {
    // With the constant 30, index 0 of the weight-3 list adds 3/31 ≈ 0.097 and index 0 of a
    // weight-1 list adds 1/31 ≈ 0.032; i counts every element, duplicates included.
    const double contribution = weight / (static_cast<double>(i) + 1.0 + kFusionRankConstant);
    SearchHit& element = list[i];
    if (const auto existing = index.find(element.body); existing != index.end()) {
      Entry& entry = entries[existing->second];
      // A body already met in this list keeps its first, larger contribution; only a different
      // list adds again.
      if (entry.last_list != list_number) {
        entry.fused += contribution;
        entry.last_list = list_number;
      }
      continue;
    }
    const uint64_t seq = entries.size();
    // The element is moved out of the caller's list; push_back never reallocates because
    // fuse_three_arms reserved room for every element, so earlier views stay valid.
    entries.push_back(Entry{std::move(element), contribution, seq, first_arm, list_number});
    index.emplace(entries.back().hit.body, entries.size() - 1);
  }
}

// Stable sort by score descending; equal scores and NaNs keep their relative order.
void sort_by_score(std::vector<SearchHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
}

}  // namespace

std::vector<SearchHit> fuse_three_arms(std::vector<SearchHit> first, std::vector<SearchHit> second,
                                       std::vector<SearchHit> third) {
  const size_t elements = first.size() + second.size() + third.size();
  std::vector<Entry> entries;
  entries.reserve(elements);
  BodyIndex index;
  index.reserve(elements);
  consume(first, 1, kFirstArmWeight, entries, index);
  consume(second, 2, kSecondArmWeight, entries, index);
  consume(third, 3, kThirdArmWeight, entries, index);
  // The sort moves hits between entries, which would leave the index's views pointing at other
  // bodies, so the index is cleared first.
  index.clear();
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.fused != b.fused) return a.fused > b.fused;
    if (a.first_arm != b.first_arm) return a.first_arm;
    return a.seq < b.seq;
  });
  std::vector<SearchHit> fused;
  fused.reserve(entries.size());
  for (Entry& entry : entries) {
    entry.hit.score = entry.fused;
    fused.push_back(std::move(entry.hit));
  }
  return fused;
}

std::vector<SearchHit> apply_recency_reweight(std::vector<SearchHit> hits, bool enabled) {
  if (!enabled || hits.size() < 2) return hits;
  const auto [lo, hi] = std::minmax_element(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    return a.write_cursor < b.write_cursor;
  });
  const uint64_t min = lo->write_cursor;
  const uint64_t max = hi->write_cursor;
  // Equal cursors would make the span zero; returning here avoids dividing by it.
  if (min == max) return hits;
  const double span = static_cast<double>(max - min);
  // E.g. cursors 100 to 200: a hit at 150 gains 50/100 × 0.002 = 0.001; the subtraction cannot
  // wrap since min is the smallest cursor.
  for (SearchHit& hit : hits) hit.score = static_cast<double>(hit.write_cursor - min) / span * 0.002 + hit.score;
  sort_by_score(hits);
  return hits;
}

std::vector<SearchHit> apply_importance_reweight(std::vector<SearchHit> hits, const CursorScores& importance,
                                                 const CursorScores& confidence, bool enabled) {
  if (!enabled || hits.empty()) return hits;
  const bool any_known = std::any_of(hits.begin(), hits.end(), [&](const SearchHit& h) {
    return importance.contains(h.write_cursor) || confidence.contains(h.write_cursor);
  });
  if (!any_known) return hits;
  for (SearchHit& hit : hits) {
    const auto i = importance.find(hit.write_cursor);
    const auto c = confidence.find(hit.write_cursor);
    // E.g. importance 0.5 with no confidence turns a score of 0.04 into 0.02.
    hit.score = (i != importance.end() ? i->second : 1.0) * (c != confidence.end() ? c->second : 1.0) * hit.score;
  }
  sort_by_score(hits);
  return hits;
}

namespace {

CursorScores lookup_numbers(sql::Connection& connection, std::string_view sql, const std::vector<SearchHit>& hits) {
  CursorScores scores;
  auto stmt = connection.prepare_cached(sql);
  if (!stmt) return scores;
  for (const SearchHit& hit : hits) {
    // Every hit reuses the one cached statement, so it is reset and rebound first; a failed reset
    // or bind skips that hit.
    if (!stmt->reset() || !stmt->bind_int64(1, static_cast<int64_t>(hit.write_cursor))) continue;
    auto row = stmt->step();
    if (!row || !*row) continue;
    const int type = stmt->column_type(0);
    // NULL or text values are left out, so the reweight uses 1.0 for that cursor.
    if (type == sql::kColumnInteger || type == sql::kColumnFloat) {
      scores.emplace(hit.write_cursor, stmt->column_double(0));
    }
  }
  (void)stmt->reset();
  return scores;
}

}  // namespace

std::pair<CursorScores, CursorScores> build_importance_confidence_maps(sql::Connection& connection,
                                                                       const std::vector<SearchHit>& hits) {
  return {lookup_numbers(connection, "SELECT importance FROM canonical_nodes WHERE write_cursor = ?1 LIMIT 1", hits),
          lookup_numbers(connection,
                         "SELECT confidence FROM canonical_edges WHERE write_cursor = ?1 AND superseded_at IS NULL "
                         "LIMIT 1",
                         hits)};
}

}  // namespace korvane
