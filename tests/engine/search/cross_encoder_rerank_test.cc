// The blend of cross-encoder probabilities into the head of a fused list, with a scripted
// scorer: alpha clamping, ordering and ties, the per-pair fallback, the explicit-device
// refusal, and the checks of caller passages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/search/cross_encoder_rerank.h"

namespace korvane {
namespace {

// The item rerank_head works on: `body` is what the scorer looks up, `score` starts as the fused
// score and is replaced by the blend inside the scored head, and `ce_score` is set only for items
// that were scored, so tail items keep it empty.
struct Hit {
  std::string body;
  double score = 0.0;
  std::optional<double> ce_score;
};

// Logits by passage body; batch and single calls can be made to fail.
class ScriptedScorer final : public PairScorer {
 public:
  // Keyed by passage body; `at` throws std::out_of_range for a body that is not listed, so every
  // passage a test lets through to scoring must be given a logit here.
  std::map<std::string, float> logits;
  bool batch_fails = false;
  std::vector<std::string> single_fails;
  RerankerDevicePolicy device = DevicePolicy::automatic();
  // Mutable so the const scoring methods can count; `batch_calls` also counts batches that then
  // fail, and `batch_sizes` records how many passages each batch carried, which is how a test
  // proves only the head was sent.
  mutable int batch_calls = 0;
  mutable std::vector<size_t> batch_sizes;

  std::expected<std::vector<float>, std::string> score_batch(
      std::string_view, const std::vector<std::string_view>& passages) const override {
    ++batch_calls;
    batch_sizes.push_back(passages.size());
    // The count and size are recorded before this failure, so a failed batch still shows up in
    // both.
    if (batch_fails) return std::unexpected("batch failed");
    std::vector<float> out;
    for (auto p : passages) out.push_back(logits.at(std::string(p)));
    return out;
  }
  std::expected<float, std::string> score(std::string_view, std::string_view passage) const override {
    // A body listed here fails alone, which lets a test mix scored and failed pairs in one
    // fallback.
    for (const auto& f : single_fails) {
      if (f == passage) return std::unexpected("pair failed");
    }
    return logits.at(std::string(passage));
  }
  // Tests switch this to an explicit device to see a batch failure refused instead of retried pair
  // by pair.
  RerankerDevicePolicy policy() const override { return device; }
};

std::vector<std::string> bodies(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.body);
  return out;
}

// Non-finite alphas (NaN, +inf, -inf) become 0.3, while finite ones are clamped into [0, 1], so
// 2.5 gives 1 and -1 gives 0.
TEST(CrossEncoderRerank, EffectiveAlpha) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, double>> cases = {
      {std::nan(""), 0.3}, {inf, 0.3}, {-inf, 0.3}, {2.5, 1.0}, {-1.0, 0.0}, {0.0, 0.0}, {1.0, 1.0}, {0.42, 0.42}};
  for (auto [given, want] : cases) EXPECT_EQ(effective_rerank_alpha(given), want) << given;
}

// Only the first three hits form the head: "d" has the largest logit (9) but stays last, because
// the tail is never sent to the scorer.
TEST(CrossEncoderRerank, BlendsTheHeadAndKeepsTheTail) {
  ScriptedScorer scorer;
  scorer.logits = {{"a", -4.0f}, {"b", 2.0f}, {"c", 3.0f}, {"d", 9.0f}};
  std::vector<Hit> hits = {{"a", 0.9}, {"b", 0.5}, {"c", 0.1}, {"d", 0.05}};
  auto out = rerank_head("q", hits, 3, 0.5, scorer);
  ASSERT_TRUE(out.has_value());
  // Head of three: normalised fused scores 1, 0.5, 0; probabilities of -4, 2, 3.
  const double pa = 1 / (std::exp(4.0) + 1), pb = 1 / (std::exp(-2.0) + 1), pc = 1 / (std::exp(-3.0) + 1);
  // Blend = (1 - alpha) * normalised + alpha * probability with alpha 0.5: a ≈ 0.5 + 0.009 =
  // 0.509, b ≈ 0.25 + 0.440 = 0.690, c ≈ 0 + 0.476, hence the order b, a, c.
  const double ba = 0.5 + pa * 0.5, bb = 0.25 + pb * 0.5, bc = pc * 0.5;
  std::vector<std::pair<std::string, double>> got;
  for (const auto& h : *out) got.emplace_back(h.body, h.score);
  ASSERT_EQ(bodies(*out), (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_NEAR((*out)[0].score, bb, 1e-12);
  EXPECT_NEAR((*out)[1].score, ba, 1e-12);
  EXPECT_NEAR((*out)[2].score, bc, 1e-12);
  EXPECT_NEAR(*(*out)[2].ce_score, pc, 1e-12);
  // The tail keeps its fused score and has no probability; it was never scored.
  EXPECT_EQ((*out)[3].score, 0.05);
  EXPECT_FALSE((*out)[3].ce_score.has_value());
  // A single batch holding exactly the three head passages.
  EXPECT_EQ(scorer.batch_sizes, std::vector<size_t>{3});
}

// A head size of 10 larger than the list just makes the whole list the head.
TEST(CrossEncoderRerank, AlphaExtremesAndTies) {
  ScriptedScorer scorer;
  scorer.logits = {{"a", -5.0f}, {"b", 5.0f}, {"c", 0.0f}, {"d", 0.0f}};
  const std::vector<Hit> hits = {{"a", 3.0}, {"b", 2.0}, {"c", 1.0}};

  // alpha 1: pure cross-encoder order.
  auto pure = rerank_head("q", hits, 10, effective_rerank_alpha(2.5), scorer);
  // With alpha 1 only the probabilities count: logit 5 ≈ 0.993, logit 0 = 0.5, logit -5 ≈ 0.007,
  // hence b, c, a.
  EXPECT_EQ(bodies(*pure), (std::vector<std::string>{"b", "c", "a"}));
  // alpha 0: fused order, but scores become the normalised fused scores and ce_score is set.
  auto fused = rerank_head("q", hits, 10, effective_rerank_alpha(-1.0), scorer);
  EXPECT_EQ(bodies(*fused), (std::vector<std::string>{"a", "b", "c"}));
  // Fused scores 3, 2 and 1 normalise over the head by min and max to 1, 0.5 and 0.
  EXPECT_EQ((*fused)[0].score, 1.0);
  EXPECT_EQ((*fused)[1].score, 0.5);
  EXPECT_TRUE((*fused)[2].ce_score.has_value());
  // A one-hit head counts as fully relevant on the fused side: (1 - alpha) + p * alpha.
  auto one = rerank_head("q", std::vector<Hit>{{"c", 7.0}}, 5, 0.3, scorer);
  // Logit 0 gives probability 0.5, so the score is 0.7 + 0.15 = 0.85, whatever the fused 7.0 was.
  EXPECT_NEAR((*one)[0].score, 0.7 + 0.5 * 0.3, 1e-12);
  // Equal blended scores keep their fused order.
  auto tie = rerank_head("q", std::vector<Hit>{{"d", 1.0}, {"c", 1.0}}, 5, 0.3, scorer);
  // Both hits have logit 0 and equal fused scores, so both blend to 0.85 and the sort keeps them
  // in input order.
  EXPECT_EQ(bodies(*tie), (std::vector<std::string>{"d", "c"}));
}

TEST(CrossEncoderRerank, BatchFailureFallsBackPerPairOrFailsForAnExplicitDevice) {
  ScriptedScorer scorer;
  scorer.logits = {{"a", 4.0f}, {"b", 4.0f}};
  scorer.batch_fails = true;
  scorer.single_fails = {"b"};
  auto fallback = rerank_head("q", std::vector<Hit>{{"a", 1.0}, {"b", 0.0}}, 2, 1.0, scorer);
  ASSERT_TRUE(fallback.has_value());
  // With alpha 1 the score is the probability alone; "a" still gets its own logit 4 through a
  // per-pair call after the batch failed.
  EXPECT_NEAR(*(*fallback)[0].ce_score, 1 / (std::exp(-4.0) + 1), 1e-12);
  // A pair that cannot be scored gets the neutral probability 0.5, the logistic of logit 0, and
  // the call still succeeds.
  EXPECT_EQ(*(*fallback)[1].ce_score, 0.5);  // the pair that failed to score

  // Same failing batch, but now the policy names a device, so the call returns the refusal message
  // instead of falling back to per-pair scoring.
  scorer.device = DevicePolicy::cuda(3);
  auto refused = rerank_head("q", std::vector<Hit>{{"a", 1.0}}, 2, 1.0, scorer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cuda:3 requested for reranking but unavailable: CudaProbeFailed");
}

TEST(CrossEncoderRerank, PoolOfZeroScoresNothing) {
  ScriptedScorer scorer;
  std::vector<Hit> hits = {{"a", 1.0}, {"b", 2.0}};
  // Head size 0: the logits map is empty, so any scoring call would throw, and the input order
  // stays even though "b" has the higher fused score.
  auto out = rerank_head("q", hits, 0, 0.3, scorer);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(bodies(*out), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE((*out)[0].ce_score.has_value());
}

TEST(RerankPassages, RefusesNonFiniteScoresFirst) {
  ScriptedScorer scorer;
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {{inf, "inf"}, {-inf, "-inf"}, {std::nan(""), "NaN"}};
  for (const auto& [score, text] : cases) {
    // Each row is body, id and score; the non-finite row is second, yet the call is refused before
    // anything is scored, as the zero batch count below shows.
    auto out = rerank_passages_with(&scorer, "q", {{"ok", 1, 0.5}, {"bad", 7, score}}, 0, 5, 0.3);
    ASSERT_FALSE(out.has_value());
    // The message names the passage id and spells the value as "inf", "-inf" or "NaN".
    EXPECT_EQ(out.error(), "rerank: non-finite score for passage id=7: " + text +
                               " (NaN/\u00b1inf must not reach the normalization/sort step)");
  }
  EXPECT_EQ(scorer.batch_calls, 0);
}

TEST(RerankPassages, DepthZeroKeepsInputAndScores) {
  ScriptedScorer scorer;
  scorer.logits = {{"x", 1.0f}, {"y", 2.0f}};
  auto same = rerank_passages_with(&scorer, "q", {{"x", 10, 0.25}, {"y", 11, 0.75}}, 0, 5, 0.3);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, (std::vector<RerankRow>{{10, 0.25, std::nullopt}, {11, 0.75, std::nullopt}}));
  // Only the first row is scored here: as a one-hit head it normalises to 1, so its score is 0.7 +
  // 0.3 * logistic(1) ≈ 0.919, while row 11 is returned exactly as given.
  auto reranked = rerank_passages_with(&scorer, "q", {{"x", 10, 0.25}, {"y", 11, 0.75}}, 1, 1, 0.3);
  ASSERT_TRUE(reranked.has_value());
  ASSERT_EQ(reranked->size(), 2u);
  EXPECT_EQ((*reranked)[0].id, 10u);
  EXPECT_NEAR((*reranked)[0].score, 0.7 + 0.3 / (std::exp(-1.0) + 1), 1e-12);
  EXPECT_EQ((*reranked)[1], (RerankRow{11, 0.75, std::nullopt}));
  // No cross-encoder at hand: the input order, untouched.
  auto none = rerank_passages_with(nullptr, "q", {{"x", 10, 0.25}, {"y", 11, 0.75}}, 3, 3, 0.3);
  EXPECT_EQ(*none, *same);
}

TEST(RerankPassages, PolicyRefusalIsChecked) {
  // The device value is matched case-sensitively, so "AUTO" is refused and the message quotes both
  // the value and the accepted forms.
  auto out = rerank_passages("q", {{"x", 1, 0.5}}, 1, 1, 0.3, process::Environment({"KORVANE_RERANK_DEVICE=AUTO"}));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "reranker device policy: invalid KORVANE_RERANK_DEVICE=\"AUTO\"; expected auto, cpu, or cuda:N");
}

}  // namespace
}  // namespace korvane
