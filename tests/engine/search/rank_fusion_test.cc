// Rank fusion against scores computed here from the fusion formula itself
// (weight / (index + 1 + 30)), on small fixtures with ties, duplicates and missing arms.
#include "engine/search/rank_fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace korvane {
namespace {

SearchHit hit(const std::string& body, SearchBranch branch, uint64_t cursor = 0, double score = -1.0) {
  SearchHit h;
  h.id = body;
  h.id_space = IdSpace::Logical;
  h.kind = "note";
  h.body = body;
  h.write_cursor = cursor;
  h.score = score;
  h.branch = branch;
  return h;
}

std::vector<SearchHit> arm(std::initializer_list<const char*> bodies, SearchBranch branch) {
  std::vector<SearchHit> hits;
  uint64_t cursor = 100;
  for (const char* body : bodies) hits.push_back(hit(body, branch, cursor++));
  return hits;
}

// Reciprocal-rank term of a 0-based position.
double rr(double weight, int index) { return weight / (index + 31.0); }

struct Expected {
  std::string body;
  double score;
  SearchBranch branch;
};

void expect_fused(const std::vector<SearchHit>& fused, const std::vector<Expected>& expected) {
  ASSERT_EQ(fused.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fused[i].body, expected[i].body) << "position " << i;
    EXPECT_DOUBLE_EQ(fused[i].score, expected[i].score) << expected[i].body;
    EXPECT_EQ(fused[i].branch, expected[i].branch) << expected[i].body;
  }
}

constexpr auto V = SearchBranch::Vector;
constexpr auto T = SearchBranch::Text;
constexpr auto G = SearchBranch::GraphArm;

TEST(FuseThreeArms, WeightsPositionsAndMergesByBody) {
  struct Case {
    const char* name;
    std::vector<SearchHit> first, second, third;
    std::vector<Expected> expected;
  };
  const std::vector<Case> cases = {
      {"all empty", {}, {}, {}, {}},
      {"vector and lexical overlap: B keeps its vector hit",
       arm({"A", "B"}, V),
       arm({"B", "C"}, T),
       {},
       {{"B", rr(1, 1) + rr(3, 0), V}, {"C", rr(3, 1), T}, {"A", rr(1, 0), V}}},
      {"a copy in one list uses up its position and adds nothing",
       {},
       arm({"X", "Y", "X", "Z"}, T),
       {},
       {{"X", rr(3, 0), T}, {"Y", rr(3, 1), T}, {"Z", rr(3, 3), T}}},
      // A weak match stored twice, at ranks 9 and 10, stays below the best match stored
      // once (summed, its copies would score 3/40 + 3/41 against 3/31).
      {"copies do not outrank the best match",
       {},
       arm({"best", "b2", "b3", "b4", "b5", "b6", "b7", "b8", "weak", "weak"}, T),
       {},
       {{"best", rr(3, 0), T}, {"b2", rr(3, 1), T}, {"b3", rr(3, 2), T}, {"b4", rr(3, 3), T}, {"b5", rr(3, 4), T},
        {"b6", rr(3, 5), T}, {"b7", rr(3, 6), T}, {"b8", rr(3, 7), T}, {"weak", rr(3, 8), T}}},
      // Each arm adds its best position for a body once, whatever the copies in either.
      {"copies in two arms: each arm's best position once",
       arm({"A", "B", "A"}, V),
       arm({"B", "A", "B", "A"}, T),
       {},
       {{"B", rr(1, 1) + rr(3, 0), V}, {"A", rr(1, 0) + rr(3, 1), V}}},
      {"missing lexical arm: the vector order stands", arm({"A", "B", "C"}, V), {}, {},
       {{"A", rr(1, 0), V}, {"B", rr(1, 1), V}, {"C", rr(1, 2), V}}},
      {"missing vector arm", {}, arm({"P", "Q"}, T), {}, {{"P", rr(3, 0), T}, {"Q", rr(3, 1), T}}},
      // Equal fused scores: the first list's entry comes before the third list's.
      {"tie between first and third list", arm({"A"}, V), {}, arm({"G"}, G), {{"A", rr(1, 0), V}, {"G", rr(1, 0), G}}},
      // Graph pass: the fused list counts as one arm by position whatever its scores.
      {"second pass with the graph arm",
       {hit("F1", T, 1, 9.0), hit("F2", V, 2, 8.0)},
       {},
       arm({"F2", "N"}, G),
       {{"F2", rr(1, 1) + rr(1, 0), V}, {"F1", rr(1, 0), T}, {"N", rr(1, 1), G}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_fused(fuse_three_arms(c.first, c.second, c.third), c.expected);
  }
}

TEST(FuseThreeArms, EqualFusedScoresKeepTheOrderBodiesWereFirstSeen) {
  // A = 1/31 + 1/32 and B = 1/32 + 1/31: equal sums, both made by the first list.
  expect_fused(fuse_three_arms(arm({"A", "B"}, V), {}, arm({"B", "A"}, G)),
               {{"A", rr(1, 0) + rr(1, 1), V}, {"B", rr(1, 1) + rr(1, 0), V}});
  EXPECT_EQ(rr(1, 0) + rr(1, 1), rr(1, 1) + rr(1, 0));

  // 3/93 equals 1/31 exactly: the lexical hit at index 62 ties with the first vector hit
  // and comes right after it.
  std::vector<SearchHit> lexical;
  for (int i = 0; i < 63; ++i) lexical.push_back(hit("L" + std::to_string(i), T, 200 + i));
  ASSERT_EQ(rr(3, 62), rr(1, 0));
  auto fused = fuse_three_arms(arm({"A"}, V), lexical, {});
  ASSERT_EQ(fused.size(), 64u);
  auto a = std::find_if(fused.begin(), fused.end(), [](const SearchHit& h) { return h.body == "A"; });
  ASSERT_NE(a, fused.end());
  ASSERT_NE(a + 1, fused.end());
  EXPECT_EQ((a + 1)->body, "L62");
  EXPECT_EQ(a - fused.begin(), 62);
}

// The fusion written plainly: each body found by a linear scan over the entries made so
// far, each list's bodies remembered in a list of their own. The reference the keyed
// fusion must match hit for hit.
std::vector<SearchHit> reference_fusion(std::vector<std::vector<SearchHit>> lists) {
  struct Entry {
    SearchHit hit;
    double fused;
    uint64_t seq;
    bool first_arm;
  };
  const double weights[] = {1.0, 3.0, 1.0};
  std::vector<Entry> entries;
  for (size_t arm = 0; arm < lists.size(); ++arm) {
    std::vector<std::string> added;  // the bodies this list has added to
    for (size_t i = 0; i < lists[arm].size(); ++i) {
      const double contribution = weights[arm] / (static_cast<double>(i) + 1.0 + 30.0);
      SearchHit& element = lists[arm][i];
      const bool seen_here = std::find(added.begin(), added.end(), element.body) != added.end();
      added.push_back(element.body);
      auto existing = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        return e.hit.body.size() == element.body.size() && e.hit.body == element.body;
      });
      if (existing != entries.end()) {
        if (!seen_here) existing->fused += contribution;
        continue;
      }
      entries.push_back(Entry{std::move(element), contribution, entries.size(), arm == 0});
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.fused != b.fused) return a.fused > b.fused;
    if (a.first_arm != b.first_arm) return a.first_arm;
    return a.seq < b.seq;
  });
  std::vector<SearchHit> fused;
  for (Entry& e : entries) {
    e.hit.score = e.fused;
    fused.push_back(std::move(e.hit));
  }
  return fused;
}

// Random lists drawn from a small pool of bodies (so bodies repeat within and across
// lists, and many sums tie), some bodies long enough to live outside the string's inline
// buffer, some differing only in their last byte.
TEST(FuseThreeArms, MatchesTheLinearScanFusionOnRandomLists) {
  std::mt19937 rng(20240611);
  std::vector<std::string> pool;
  for (int i = 0; i < 40; ++i) pool.push_back("b" + std::to_string(i));
  for (int i = 0; i < 10; ++i) pool.push_back(std::string(40, 'x') + static_cast<char>('a' + i));
  pool.push_back("");
  const SearchBranch branches[] = {V, T, G};
  for (int round = 0; round < 400; ++round) {
    const size_t pool_size = 1 + rng() % pool.size();
    std::vector<std::vector<SearchHit>> lists(3);
    for (size_t arm = 0; arm < 3; ++arm) {
      const size_t length = rng() % 60;
      for (size_t i = 0; i < length; ++i) {
        lists[arm].push_back(hit(pool[rng() % pool_size], branches[arm], rng() % 1000, static_cast<double>(i)));
      }
    }
    const auto expected = reference_fusion(lists);
    const auto got = fuse_three_arms(lists[0], lists[1], lists[2]);
    ASSERT_EQ(got, expected) << "round " << round;
  }
}

TEST(Reweights, RecencyAndImportance) {
  std::vector<SearchHit> hits = {hit("a", T, 10, 0.5), hit("b", T, 20, 0.5), hit("c", T, 30, 0.5)};
  EXPECT_EQ(apply_recency_reweight(hits, false), hits);
  auto recent = apply_recency_reweight(hits, true);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].body, "c");
  EXPECT_DOUBLE_EQ(recent[0].score, 0.502);
  EXPECT_DOUBLE_EQ(recent[1].score, 0.501);
  EXPECT_DOUBLE_EQ(recent[2].score, 0.5);
  std::vector<SearchHit> same = {hit("a", T, 7, 0.1), hit("b", T, 7, 0.9)};
  EXPECT_EQ(apply_recency_reweight(same, true), same);

  // Both maps empty: unchanged and unsorted, even when enabled.
  std::vector<SearchHit> unsorted = {hit("low", T, 1, 0.1), hit("high", T, 2, 0.9)};
  EXPECT_EQ(apply_importance_reweight(unsorted, {}, {}, true), unsorted);
  auto weighted = apply_importance_reweight(unsorted, {{1, 20.0}}, {{2, 0.5}}, true);
  EXPECT_EQ(weighted[0].body, "low");
  EXPECT_DOUBLE_EQ(weighted[0].score, 2.0);
  EXPECT_DOUBLE_EQ(weighted[1].score, 0.45);
  EXPECT_EQ(apply_importance_reweight(unsorted, {{1, 20.0}}, {}, false), unsorted);
}

}  // namespace
}  // namespace korvane
