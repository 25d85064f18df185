// The BERT encoder against an independent float64 numpy reference (committed tiny
// models made by scripts/gen_test_models.py), padding invariance, concurrent use, and
// the refusal of bad configurations, weights and inputs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bert/bert_config.h"
#include "platform/bert/bert_encoder.h"
#include "platform/bert/sentence_pooling.h"
#include "platform/safetensors/safetensors_file.h"
#include "platform/safetensors/safetensors_writer.h"
#include "support/test_support.h"

namespace korvane::bert {
namespace {

using korvane::testing::TempDir;
using nlohmann::json;

// Each model directory holds the files load_directory reads plus reference.json.
// KORVANE_SOURCE_DIR comes from the build.
const std::filesystem::path kFixtures = std::filesystem::path(KORVANE_SOURCE_DIR) / "tests/data/bert_tiny";
// The encoder computes in float and the reference in double, so outputs are compared element by
// element within this absolute bound.
constexpr double kTolerance = 1e-4;

// nlohmann throws on a missing or malformed file, which fails the calling test.
json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// One reference batch: its inputs as owned vectors and the expected outputs.
struct ReferenceBatch {
  size_t batch_size = 0;
  size_t length = 0;
  // Row-major inputs: batch_size rows of length positions each.
  std::vector<uint32_t> ids, types, mask;
  json expected;

  EncoderInput input() const { return {batch_size, length, ids, types, mask}; }
  // Flat index b*length+t; for example, with length 8, row 1 position 3 reads mask[11].
  bool present(size_t b, size_t t) const { return mask[b * length + t] != 0; }
};

// Builds one batch per entry of "batches". The whole entry is kept as expected, so each test picks
// the outputs it compares.
std::vector<ReferenceBatch> reference_batches(const std::string& model) {
  std::vector<ReferenceBatch> out;
  const json reference = read_json(kFixtures / model / "reference.json");
  for (const json& entry : reference["batches"]) {
    ReferenceBatch b;
    b.batch_size = entry["inputs"]["batch_size"];
    b.length = entry["inputs"]["sequence_length"];
    b.ids = entry["inputs"]["input_ids"].get<std::vector<uint32_t>>();
    b.types = entry["inputs"]["token_type_ids"].get<std::vector<uint32_t>>();
    b.mask = entry["inputs"]["attention_mask"].get<std::vector<uint32_t>>();
    b.expected = entry;
    out.push_back(std::move(b));
  }
  return out;
}

// Turns a load failure into an exception carrying the loader's message, so the test fails with it.
BertEncoder load(const std::string& model, BertHeads heads) {
  auto encoder = BertEncoder::load_directory(kFixtures / model, heads);
  if (!encoder) throw std::runtime_error(encoder.error().message);
  return std::move(*encoder);
}

// Records a size mismatch as a non-fatal failure, then compares only the common prefix; empty
// input gives 0.
double max_abs_diff(std::span<const float> got, const std::vector<double>& want) {
  EXPECT_EQ(got.size(), want.size());
  double worst = 0;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
  }
  return worst;
}

std::vector<double> slice(const json& values, size_t begin, size_t count) {
  std::vector<double> out;
  for (size_t i = 0; i < count; ++i) out.push_back(values[begin + i].get<double>());
  return out;
}

// Compares the bits rather than using ==, so 0.0 and -0.0 differ and concurrent runs must match
// exactly.
bool bitwise_equal(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(BertEncoder, EmbedderAgreesWithTheReference) {
  const BertEncoder encoder = load("embedder", BertHeads::None);
  const size_t hidden = encoder.config().hidden_size;
  for (const ReferenceBatch& batch : reference_batches("embedder")) {
    auto states = encoder.last_hidden_state(batch.input());
    ASSERT_TRUE(states.has_value()) << states.error().message;
    for (size_t b = 0; b < batch.batch_size; ++b) {
      for (size_t t = 0; t < batch.length; ++t) {
        std::span<const float> got = states->token(b, t);
        if (batch.present(b, t)) {
          // The reference is flattened as [row][position][hidden]. For example, with length 5 and
          // hidden 32, row 1 position 2 starts at (1*5+2)*32 = 224.
          auto want = slice(batch.expected["last_hidden_state"], (b * batch.length + t) * hidden, hidden);
          ASSERT_LT(max_abs_diff(got, want), kTolerance) << "row " << b << " position " << t;
        } else {
          // The encoder must write exact zeros at masked positions; the reference values there are
          // not used.
          for (float v : got) ASSERT_EQ(v, 0.0f) << "masked position " << b << "," << t;
        }
      }
    }

    // Mean pooling takes the mask and is L2-normalised before comparison, as the "mean_normalized"
    // reference is.
    auto mean = mean_pooling(*states, batch.mask);
    ASSERT_TRUE(mean.has_value());
    l2_normalize_rows(*mean);
    EXPECT_LT(max_abs_diff(mean->values, batch.expected["mean_normalized"].get<std::vector<double>>()), kTolerance);

    // First-token pooling, through the shortcut that finishes only position 0, compared
    // where position 0 is present (the reference computes masked positions too).
    auto first = encoder.first_token_state(batch.input());
    ASSERT_TRUE(first.has_value());
    // Pooling from the full states and first_token_state are both normalised, so each must match
    // the same reference row.
    FloatMatrix first_from_states = first_token_pooling(*states);
    l2_normalize_rows(*first);
    l2_normalize_rows(first_from_states);
    for (size_t b = 0; b < batch.batch_size; ++b) {
      // When position 0 is masked, first_token_state must give a zero row; the reference row is
      // skipped.
      if (!batch.present(b, 0)) {
        for (float v : first->row(b)) EXPECT_EQ(v, 0.0f);
        continue;
      }
      auto want = slice(batch.expected["first_token_normalized"], b * hidden, hidden);
      EXPECT_LT(max_abs_diff(first->row(b), want), kTolerance) << "row " << b;
      EXPECT_LT(max_abs_diff(first_from_states.row(b), want), kTolerance) << "row " << b;
    }
  }
}

TEST(BertEncoder, CrossEncoderPoolerAndLogitsAgreeWithTheReference) {
  const BertEncoder encoder = load("cross_encoder", BertHeads::PoolerAndClassifier);
  // A single label means one logit column per row, checked below.
  EXPECT_EQ(encoder.config().num_labels, 1u);
  for (const ReferenceBatch& batch : reference_batches("cross_encoder")) {
    auto pooled = encoder.pooled_output(batch.input());
    ASSERT_TRUE(pooled.has_value()) << pooled.error().message;
    EXPECT_LT(max_abs_diff(pooled->values, batch.expected["pooler_output"].get<std::vector<double>>()), kTolerance);
    auto logits = encoder.classifier_logits(batch.input());
    ASSERT_TRUE(logits.has_value()) << logits.error().message;
    ASSERT_EQ(logits->cols, 1u);
    EXPECT_LT(max_abs_diff(logits->values, batch.expected["logits"].get<std::vector<double>>()), kTolerance);
  }
  // Heads that were not loaded are an error, not a crash.
  const BertEncoder bare = load("cross_encoder", BertHeads::None);
  // Loaded without heads, classifier_logits must return an error naming the classifier.
  auto refused = bare.classifier_logits(reference_batches("cross_encoder")[0].input());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("classifier"), std::string::npos);
}

// Each right-padded sequence run alone without its padding, and the batch run with
// extra padding columns, give the states of the original batch.
TEST(BertEncoder, PaddingDoesNotChangeAnySequence) {
  const BertEncoder encoder = load("embedder", BertHeads::None);
  const size_t hidden = encoder.config().hidden_size;
  for (const ReferenceBatch& batch : reference_batches("embedder")) {
    auto states = encoder.last_hidden_state(batch.input());
    ASSERT_TRUE(states.has_value());
    for (size_t b = 0; b < batch.batch_size; ++b) {
      if (!batch.present(b, 0)) continue;  // left-padded rows keep their positions only in place
      size_t n = 0;
      while (n < batch.length && batch.present(b, n)) ++n;
      std::vector<uint32_t> ids(batch.ids.begin() + b * batch.length, batch.ids.begin() + b * batch.length + n);
      std::vector<uint32_t> types(batch.types.begin() + b * batch.length, batch.types.begin() + b * batch.length + n);
      // The row's first n ids and types run as a batch of one with no mask.
      auto alone = encoder.last_hidden_state({1, n, ids, types, {}});
      ASSERT_TRUE(alone.has_value());
      for (size_t t = 0; t < n; ++t) {
        std::span<const float> a = alone->token(0, t), p = states->token(b, t);
        for (size_t c = 0; c < hidden; ++c) ASSERT_NEAR(a[c], p[c], 1e-5) << b << "," << t;
      }
    }

    // The new vectors are value-initialised, so the five extra columns have id 0, type 0 and mask
    // 0.
    const size_t wider = batch.length + 5;
    std::vector<uint32_t> ids(batch.batch_size * wider), types(batch.batch_size * wider), mask(batch.batch_size * wider);
    for (size_t b = 0; b < batch.batch_size; ++b) {
      for (size_t t = 0; t < batch.length; ++t) {
        ids[b * wider + t] = batch.ids[b * batch.length + t];
        types[b * wider + t] = batch.types[b * batch.length + t];
        mask[b * wider + t] = batch.mask[b * batch.length + t];
      }
    }
    auto padded = encoder.last_hidden_state({batch.batch_size, wider, ids, types, mask});
    ASSERT_TRUE(padded.has_value());
    for (size_t b = 0; b < batch.batch_size; ++b) {
      for (size_t t = 0; t < batch.length; ++t) {
        std::span<const float> a = padded->token(b, t), p = states->token(b, t);
        for (size_t c = 0; c < hidden; ++c) ASSERT_NEAR(a[c], p[c], 1e-5);
      }
    }
  }
}

// A batch with enough rows for row blocks, and the rows of its sequences as owned inputs.
struct RandomBatch {
  // 24 rows of 150 positions from a fixed seed, so every run sees the same batch.
  size_t batch_size = 24, length = 150;
  std::vector<uint32_t> ids, types, mask;
  std::vector<size_t> lengths;

  RandomBatch() : ids(batch_size * length), types(batch_size * length), mask(batch_size * length) {
    std::mt19937 rng(5);
    for (size_t b = 0; b < batch_size; ++b) {
      // Row 0 fills the whole length; other rows take a random length from 1 to 150, and their
      // positions past it keep mask 0.
      const size_t n = b == 0 ? length : 1 + rng() % length;
      lengths.push_back(n);
      for (size_t t = 0; t < n; ++t) {
        // Ids fall in 1..63 and types in 0..1.
        ids[b * length + t] = 1 + rng() % 63;
        types[b * length + t] = rng() % 2;
        mask[b * length + t] = 1;
      }
    }
  }
  EncoderInput input() const { return {batch_size, length, ids, types, mask}; }
  // Sequence b alone, without padding: few rows, so its products are split by columns.
  EncoderInput alone(size_t b) const {
    // Views row b's first lengths[b] entries, with no mask, as a batch of one.
    const auto at = [&](const std::vector<uint32_t>& v) { return std::span(v).subspan(b * length, lengths[b]); };
    return {1, lengths[b], at(ids), at(types), {}};
  }
};

// Many rows (split by row blocks) and one sequence (split by columns): one model used
// from 8 threads at once, each with its own thread limit, always gives the
// single-threaded result bit for bit.
TEST(BertEncoder, ConcurrentCallsGiveIdenticalResults) {
  const BertEncoder encoder = load("embedder", BertHeads::None);
  const RandomBatch batch;
  for (const EncoderInput& input : {batch.input(), batch.alone(0)}) {
    SCOPED_TRACE(input.batch_size == 1 ? "one sequence" : "a batch");
    // The one-thread run is the baseline every other call is compared with bit for bit.
    auto expected = encoder.last_hidden_state(input, {.max_threads = 1});
    ASSERT_TRUE(expected.has_value());
    auto all_threads = encoder.last_hidden_state(input);
    ASSERT_TRUE(all_threads.has_value());
    EXPECT_TRUE(bitwise_equal(all_threads->values, expected->values));

    // One counter per thread, so no two threads write the same element.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 4; ++round) {
          // Thread i uses limit i % 3, so limits 0, 1 and 2 run concurrently on one encoder.
          auto got = encoder.last_hidden_state(input, {.max_threads = i % 3});
          // A call that returns an error also counts as a mismatch.
          if (!got || !bitwise_equal(got->values, expected->values)) ++mismatches[i];
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
  }
}

// A sequence alone (products split by columns) and in a batch of many rows (split by
// row blocks) gets the same states and the same first-token state.
TEST(BertEncoder, SequenceAloneMatchesItInALargeBatch) {
  const BertEncoder encoder = load("embedder", BertHeads::None);
  const RandomBatch batch;
  auto states = encoder.last_hidden_state(batch.input());
  auto first = encoder.first_token_state(batch.input());
  ASSERT_TRUE(states.has_value() && first.has_value());
  // Row 0 is the full-length row; rows 1 and 2 have random lengths.
  for (size_t b : {0u, 1u, 2u}) {
    auto alone = encoder.last_hidden_state(batch.alone(b));
    auto alone_first = encoder.first_token_state(batch.alone(b));
    ASSERT_TRUE(alone.has_value() && alone_first.has_value());
    for (size_t t = 0; t < batch.lengths[b]; ++t) {
      std::span<const float> a = alone->token(0, t), p = states->token(b, t);
      for (size_t c = 0; c < a.size(); ++c) ASSERT_NEAR(a[c], p[c], 1e-5) << b << "," << t;
    }
    for (size_t c = 0; c < first->cols; ++c) ASSERT_NEAR(alone_first->row(0)[c], first->row(b)[c], 1e-5) << b;
  }
}

TEST(BertEncoder, EdgeInputsGiveEmptyOrZeroResults) {
  const BertEncoder encoder = load("cross_encoder", BertHeads::PoolerAndClassifier);
  // Zero rows of length 7 give an empty result, not an error.
  auto empty = encoder.last_hidden_state({0, 7, {}, {}, {}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->values.empty());
  // Zero rows and zero length give a logits matrix with no rows.
  auto no_logits = encoder.classifier_logits({0, 0, {}, {}, {}});
  ASSERT_TRUE(no_logits.has_value());
  EXPECT_EQ(no_logits->rows, 0u);

  // A row without any unmasked position is all zeros and leaves its neighbour intact.
  const std::vector<uint32_t> ids{5, 6, 7, 8, 9, 10}, mask{0, 0, 0, 1, 1, 1};
  auto states = encoder.last_hidden_state({2, 3, ids, {}, mask});
  ASSERT_TRUE(states.has_value());
  for (size_t t = 0; t < 3; ++t) {
    for (float v : states->token(0, t)) EXPECT_EQ(v, 0.0f);
  }
  // subspan(3) takes ids 8, 9 and 10, which is row 1 alone.
  auto alone = encoder.last_hidden_state({1, 3, std::span(ids).subspan(3), {}, {}});
  ASSERT_TRUE(alone.has_value());
  for (size_t t = 0; t < 3; ++t) {
    for (size_t c = 0; c < states->hidden_size; ++c) EXPECT_NEAR(states->token(1, t)[c], alone->token(0, t)[c], 1e-5);
  }
  // Logits for the fully masked row must still be finite.
  auto logits = encoder.classifier_logits({2, 3, ids, {}, mask});
  ASSERT_TRUE(logits.has_value());
  for (float v : logits->values) EXPECT_TRUE(std::isfinite(v));
}

struct BadInput {
  const char* what;
  size_t batch_size, length;
  std::vector<uint32_t> ids, types, mask;
  // A substring the error message must contain.
  const char* message_part;
};

TEST(BertEncoder, RefusesBadInputsWithClearErrors) {
  const BertEncoder encoder = load("cross_encoder", BertHeads::PoolerAndClassifier);
  // The messages bound the fixture model: ids 0..63, token types below 2, at most 40 positions. A
  // 2 by 3 batch expects 6 ids.
  const std::vector<BadInput> cases{
      {"id past the vocabulary", 1, 3, {1, 64, 2}, {}, {}, "token id 64 at row 0, position 1"},
      {"token type past the table", 1, 2, {1, 2}, {0, 2}, {}, "token type 2"},
      {"mask value 2", 1, 2, {1, 2}, {}, {1, 2}, "neither 0 nor 1"},
      {"too few ids", 2, 3, {1, 2, 3}, {}, {}, "expected 6 input ids"},
      {"too many types", 1, 2, {1, 2}, {0, 0, 0}, {}, "token type ids"},
      {"short mask", 1, 2, {1, 2}, {}, {1}, "attention mask"},
      {"longer than the positions", 1, 41, std::vector<uint32_t>(41, 1), {}, {}, "exceeds the model's 40 positions"},
  };
  for (const BadInput& c : cases) {
    const EncoderInput input{c.batch_size, c.length, c.ids, c.types, c.mask};
    // Each bad input goes through all three entry points, and each must report an Input error with
    // the expected text.
    for (int method = 0; method < 3; ++method) {
      auto error = method == 0   ? encoder.last_hidden_state(input).error()
                   : method == 1 ? encoder.first_token_state(input).error()
                                 : encoder.classifier_logits(input).error();
      EXPECT_EQ(error.kind, BertError::Kind::Input) << c.what;
      EXPECT_NE(error.message.find(c.message_part), std::string::npos) << c.what << ": " << error.message;
    }
  }
  // Out-of-range ids at masked positions are never read.
  const std::vector<uint32_t> ids{1, 2, 999999}, mask{1, 1, 0};
  EXPECT_TRUE(encoder.last_hidden_state({1, 3, ids, {}, mask}).has_value());
}

}  // namespace
}  // namespace korvane::bert
