/*
 * Builds the candidate rows for a pruned lexical head from each query phrase's rowid-sorted row
 * list. The constructor weighs each phrase (its idf and the most it adds to one row) and orders
 * the phrases rarest first. build_rarest and then build_reaching pass phrases to merge, which
 * walks their lists in rowid order with a heap and hands each row to add. add looks the row up in
 * the other lists with a galloping seek, refuses rows that already hold a built phrase, and
 * appends the candidate, its entries and its pool slot to the shared arrays. A candidate is kept
 * only while its float-rounded bound may still reach the threshold.
 */
#include "engine/search/head_candidates.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace korvane {

namespace {

// The smallest float at least `value`.
float float_at_least(double value) {
  // Rounding to float can land below `value`; stepping up one float keeps the stored bound from
  // understating the double sum.
  float rounded = static_cast<float>(value);
  if (static_cast<double>(rounded) < value) rounded = std::nextafter(rounded, std::numeric_limits<float>::infinity());
  return rounded;
}

// The first row of `list` at `from` or past it whose rowid is at least `rowid`.
size_t seek(std::span<const PhraseRow> list, size_t from, int64_t rowid) {
  // Gallops from `from` with doubling steps until a rowid at least `rowid` or the end, then
  // binary-searches the last gap. For rowids 1,3,5,7,9,11 from 0 seeking 8, it probes indices 0, 1
  // and 3, clamps 7 to 6, and lower_bound over [4,6) gives index 4 (rowid 9).
  size_t step = 1;
  size_t low = from;
  size_t high = from;
  while (high < list.size() && list[high].rowid < rowid) {
    low = high + 1;
    high += step;
    step *= 2;
  }
  high = std::min(high, list.size());
  const auto begin = list.begin() + static_cast<std::ptrdiff_t>(low);
  const auto end = list.begin() + static_cast<std::ptrdiff_t>(high);
  return static_cast<size_t>(
      std::lower_bound(begin, end, rowid, [](const PhraseRow& row, int64_t id) { return row.rowid < id; }) -
      list.begin());
}

}  // namespace

HeadCandidates::HeadCandidates(const PhraseRows& found, CandidateArrays& arrays)
    : found_(found), arrays_(arrays), most_(found.all.size()) {
  arrays_.clear();
  const size_t m = found.phrase_count();
  // The constructor requires found.rows above zero, so this division is defined.
  average_length_ = static_cast<double>(found.words) / static_cast<double>(found.rows);
  for (size_t p = 0; p < m; ++p) {
    const std::span<const PhraseRow> rows = found.phrase(p);
    const double idf = bm25_idf(found.rows, static_cast<int64_t>(rows.size()));
    double most = 0.0;
    // Each row is scored at its fewest possible words, and the largest such term is what this
    // phrase can add to any row; build_reaching relies on it.
    for (const PhraseRow& row : rows) {
      most = std::max(most, bm25_term(idf, static_cast<double>(row.frequency), static_cast<double>(row.fewest_words),
                                      average_length_));
    }
    idf_.push_back(idf);
    most_term_.push_back(most);
  }
  built_.assign(m, false);
  rarest_.resize(m);
  // The sort is stable, so phrases with equal row counts keep their query order.
  std::iota(rarest_.begin(), rarest_.end(), uint32_t{0});
  std::stable_sort(rarest_.begin(), rarest_.end(),
                   [&](uint32_t a, uint32_t b) { return found.phrase(a).size() < found.phrase(b).size(); });
}

std::span<const CandidateEntry> HeadCandidates::entries_of(uint32_t c) const {
  const size_t first = arrays_.candidates[c].first;
  // The last candidate's entries run to the end of the entries array.
  const size_t end = c + 1 < arrays_.candidates.size() ? arrays_.candidates[c + 1].first : arrays_.entries.size();
  return {arrays_.entries.data() + first, end - first};
}

double HeadCandidates::sum_terms(std::span<const CandidateEntry> held, double words) const {
  // In the expression's order, as bm25() adds them.
  double score = 0.0;
  for (const CandidateEntry& entry : held) {
    score += bm25_term(idf_[entry.phrase], static_cast<double>(entry.frequency), words, average_length_);
  }
  return score;
}

double HeadCandidates::score(uint32_t c, double words) const { return sum_terms(entries_of(c), words); }

// Adds the row `rowid` as a candidate, its phrases looked up in the lists `looked`
// (advancing `at`, one cursor per phrase, as rowids rise) besides the `held` ones already
// known, unless it holds a phrase built before (it is a candidate already): true when
// added.
bool HeadCandidates::add(int64_t rowid, std::vector<CandidateEntry>& held, uint32_t fewest_words,
                         std::span<const uint32_t> looked, std::vector<size_t>& at) {
  // The cursors in `at` only move forward, so rows must arrive in rising rowid order, as merge
  // delivers them.
  for (uint32_t p : looked) {
    const std::span<const PhraseRow> list = found_.phrase(p);
    at[p] = seek(list, at[p], rowid);
    if (at[p] < list.size() && list[at[p]].rowid == rowid) {
      // Built phrases come first in `looked`, so a row that is already a candidate is refused
      // before any looked-up entry is added.
      if (built_[p]) return false;
      held.push_back(CandidateEntry{p, list[at[p]].frequency});
      // The row has at least as many words as the largest minimum among its phrases, so the bound
      // uses that largest minimum.
      fewest_words = std::max(fewest_words, list[at[p]].fewest_words);
    }
  }
  // Sorting by phrase makes sum_terms add the terms in the same order bm25() does.
  std::sort(held.begin(), held.end(),
            [](const CandidateEntry& a, const CandidateEntry& b) { return a.phrase < b.phrase; });
  const double bound = sum_terms(held, static_cast<double>(fewest_words));
  // Every array is given most_, the phrases' row count, as its growth cap.
  memory::reserve_one_more(arrays_.candidates, most_);
  memory::reserve_one_more(arrays_.pool, most_);
  arrays_.pool.push_back(static_cast<uint32_t>(arrays_.candidates.size()));
  arrays_.candidates.push_back(Candidate{rowid, float_at_least(bound), static_cast<uint32_t>(arrays_.entries.size())});
  for (const CandidateEntry& entry : held) {
    memory::reserve_one_more(arrays_.entries, most_);
    arrays_.entries.push_back(entry);
  }
  return true;
}

void HeadCandidates::drop_last() {
  // This undoes the latest add: that candidate's entries begin at its `first`.
  arrays_.entries.resize(arrays_.candidates.back().first);
  arrays_.candidates.pop_back();
  arrays_.pool.pop_back();
}

void HeadCandidates::build_rarest(size_t rows) {
  const size_t from = built_count_;
  size_t pooled = arrays_.pool.size();
  while (built_count_ < rarest_.size() && pooled < rows) pooled += found_.phrase(rarest_[built_count_++]).size();
  if (built_count_ == from) return;
  const std::span<const uint32_t> fresh(rarest_.data() + from, built_count_ - from);
  std::vector<uint32_t> looked;  // a built phrase ends the look-up soonest
  for (uint32_t p = 0; p < built_.size(); ++p) {
    if (built_[p]) looked.push_back(p);
  }
  for (uint32_t p : std::span<const uint32_t>(rarest_.data() + built_count_, rarest_.size() - built_count_)) {
    looked.push_back(p);
  }
  // With threshold and lifted both 0, bound_clears never holds for a positive bound. So every row
  // of the fresh phrases that holds no earlier-built phrase becomes a candidate.
  merge(fresh, looked, 0.0, 0.0);
  for (uint32_t p : fresh) built_[p] = true;
}

void HeadCandidates::build_reaching(double threshold) {
  std::vector<uint32_t> open;
  for (uint32_t p = 0; p < built_.size(); ++p) {
    if (!built_[p]) open.push_back(p);
  }
  std::stable_sort(open.begin(), open.end(), [&](uint32_t a, uint32_t b) { return most_term_[a] < most_term_[b]; });
  double lifted = 0.0;  // the most the non-essential phrases add to a row
  size_t essential_from = 0;
  // The cheapest phrases are taken first while their summed most terms still fall short. With
  // threshold 5 and most terms 1, 2 and 3, lifted becomes 3 and only the third phrase is
  // essential, since a row holding just the first two scores at most 3.
  while (essential_from < open.size() && bound_clears(lifted + most_term_[open[essential_from]], threshold)) {
    lifted += most_term_[open[essential_from++]];
  }
  std::vector<uint32_t> looked;  // a built phrase ends the look-up soonest
  for (uint32_t p = 0; p < built_.size(); ++p) {
    if (built_[p]) looked.push_back(p);
  }
  // Non-essential phrases are only looked up, and only for the rows of the essential ones.
  looked.insert(looked.end(), open.begin(), open.begin() + static_cast<std::ptrdiff_t>(essential_from));
  const std::span<const uint32_t> essential(open.data() + essential_from, open.size() - essential_from);
  merge(essential, looked, threshold, lifted);
  for (uint32_t p : open) built_[p] = true;
  built_count_ = rarest_.size();
}

void HeadCandidates::merge(std::span<const uint32_t> merged, std::span<const uint32_t> looked, double threshold,
                           double lifted) {
  // The merged phrases' rows, smallest rowid (then phrase) first.
  struct Next {
    int64_t rowid;
    uint32_t phrase;
  };
  // The reversed comparison turns the standard heap into a min-heap on (rowid, phrase).
  const auto later = [](const Next& a, const Next& b) {
    return a.rowid != b.rowid ? a.rowid > b.rowid : a.phrase > b.phrase;
  };
  std::vector<Next> heap;
  // There is one cursor per phrase, shared with add. Merged and looked phrases never overlap, so
  // each cursor is advanced by only one of them.
  std::vector<size_t> at(built_.size(), 0);
  for (uint32_t p : merged) {
    if (!found_.phrase(p).empty()) heap.push_back(Next{found_.phrase(p)[0].rowid, p});
  }
  std::make_heap(heap.begin(), heap.end(), later);
  std::vector<CandidateEntry> held;
  while (!heap.empty()) {
    const int64_t rowid = heap.front().rowid;
    held.clear();
    uint32_t fewest_words = 0;
    // This pops every merged phrase at this rowid, advancing its cursor and pushing its next row
    // back onto the heap.
    while (!heap.empty() && heap.front().rowid == rowid) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const uint32_t p = heap.back().phrase;
      const std::span<const PhraseRow> list = found_.phrase(p);
      const PhraseRow& row = list[at[p]++];
      held.push_back(CandidateEntry{p, row.frequency});
      fewest_words = std::max(fewest_words, row.fewest_words);
      if (at[p] < list.size()) {
        heap.back() = Next{list[at[p]].rowid, p};
        std::push_heap(heap.begin(), heap.end(), later);
      } else {
        heap.pop_back();
      }
    }
    // This cheap check runs before any look-up: even if every non-essential phrase adds its most,
    // the row falls short.
    if (bound_clears(sum_terms(held, static_cast<double>(fewest_words)) + lifted, threshold)) continue;
    // After the look-ups the full bound may still fall short, and the just-added row is then
    // dropped.
    if (add(rowid, held, fewest_words, looked, at) && bound_clears(bound(arrays_.pool.back()), threshold)) drop_last();
  }
}

}  // namespace korvane
