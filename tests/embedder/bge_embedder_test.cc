// The sentence embedder: vectors of the real all-MiniLM-L6-v2 weights against an
// independent reference (tests/data/embedder_golden_minilm.json, made by
// scripts/gen_embedder_golden.py), alone and in padded batches, with mean and first-token
// pooling; and the load errors of its construction.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "embedder/bge_embedder.h"
#include "embedder/model_fixtures.h"

namespace korvane {
namespace {

using nlohmann::json;
using testing::TempDir;

// Every two hex digits make one byte, and the bytes are copied as they lie into floats, so eight
// digits make one float in this machine's byte order. For example, a 3072-digit string gives 1536
// bytes and 384 floats.
std::vector<float> from_hex(const std::string& hex) {
  std::vector<float> out(hex.size() / 8);
  std::vector<unsigned char> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Accumulates in double over the shorter of the two lengths and divides the dot product by the
// square root of the product of the squared norms. An all-zero vector makes it 0/0, which is NaN
// and fails any EXPECT_GE below.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

// Loads the model and the golden file once per suite into heap objects reached through static
// pointers, so every test shares one embedder. When the weights are absent the pointers stay null
// and each test skips in SetUp.
class BgeGolden : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = testing::minilm_dir();
    // No weights directory: leave embedder_ null so SetUp skips rather than fails.
    if (dir.empty()) return;
    auto embedder = BgeEmbedder::from_weights_on_device(testing::weights_in(dir), ModelDevice::cpu());
    // Weights that are present but fail to load throw, failing the suite instead of skipping it.
    if (!embedder) throw std::runtime_error(embedder.error().message());
    embedder_ = new std::shared_ptr<BgeEmbedder>(std::move(*embedder));
    // The golden file is read only once the embedder has loaded, so a skipped suite never needs
    // it.
    std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/data/embedder_golden_minilm.json");
    golden_ = new json(json::parse(in));
  }
  static void TearDownTestSuite() {
    delete embedder_;
    delete golden_;
    embedder_ = nullptr;
  }
  void SetUp() override {
    if (embedder_ == nullptr) GTEST_SKIP() << "shared all-MiniLM-L6-v2 files absent";
  }
  // Returns a copy of the golden "texts" array; text i pairs with entry i of each vector array
  // such as "mean" or "cls".
  static std::vector<std::string> texts() { return (*golden_)["texts"].get<std::vector<std::string>>(); }

  // Embeds every text in batches of `batch` (1: embed) and checks each against `key`.
  static void check(const std::string& key, size_t batch, bool cls) {
    BgeEmbedder& embedder = **embedder_;
    // Pooling is a setting on the shared embedder, so it is set here and put back to mean pooling
    // at the end, leaving other tests unaffected.
    embedder.set_cls_pooling(cls);
    const auto all = texts();
    const auto& want = (*golden_)[key];
    double worst = 1.0;
    // Walks the texts in chunks of `batch`. With 20 texts and batch 7, the chunks start at 0, 7
    // and 14, and the last one holds 6, so a short final batch is covered too.
    for (size_t start = 0; start < all.size(); start += batch) {
      std::vector<std::string_view> chunk;
      for (size_t i = start; i < std::min(all.size(), start + batch); ++i) chunk.emplace_back(all[i]);
      std::vector<Vector> got;
      // A batch of 1 goes through embed; larger batches go through embed_batch, where texts of
      // different lengths share one padded batch.
      if (batch == 1) {
        auto one = embedder.embed(chunk[0]);
        ASSERT_TRUE(one.has_value()) << one.error().to_string();
        got.push_back(std::move(*one));
      } else {
        auto many = embedder.embed_batch(chunk);
        ASSERT_TRUE(many.has_value()) << many.error().to_string();
        got = std::move(*many);
      }
      ASSERT_EQ(got.size(), chunk.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), 384u);
        // want[start + i] is the hex form of the reference vector for that text; a cosine of at
        // least 0.9999 counts as the same vector.
        const double c = cosine(got[i], from_hex(want[start + i]));
        worst = std::min(worst, c);
        EXPECT_GE(c, 0.9999) << key << " text " << start + i << ": " << json(all[start + i]).dump().substr(0, 80);
        // The squared length must be within 1e-4 of 1, so every returned vector is unit length
        // whichever pooling is used.
        double norm = 0;
        for (float v : got[i]) norm += double(v) * v;
        EXPECT_NEAR(norm, 1.0, 1e-4);
      }
    }
    embedder.set_cls_pooling(false);
    std::cout << key << " pooling, batches of " << batch << ": worst cosine " << worst << "\n";
  }

  static inline std::shared_ptr<BgeEmbedder>* embedder_ = nullptr;
  static inline json* golden_ = nullptr;
};

// "tokens" holds each text's token count. The golden set must have at least 100 texts, at least
// three reaching 512 tokens and at least ten under 16, so both very short and full-length inputs
// are compared.
TEST_F(BgeGolden, CoversShortAndFullLengthTexts) {
  const auto tokens = (*golden_)["tokens"].get<std::vector<int>>();
  EXPECT_GE(tokens.size(), 100u);
  EXPECT_GE(std::count(tokens.begin(), tokens.end(), 512), 3);
  EXPECT_GE(std::count_if(tokens.begin(), tokens.end(), [](int n) { return n < 16; }), 10);
}

TEST_F(BgeGolden, MeanPoolingAloneAndInPaddedBatches) {
  check("mean", 1, false);
  // A batch of 7 mixes lengths within a batch and leaves a short last batch.
  check("mean", 7, false);
}

TEST_F(BgeGolden, FirstTokenPoolingAloneAndInPaddedBatches) {
  check("cls", 1, true);
  check("cls", 16, true);
}

// Four threads embed the first 12 texts through one const embedder at the same time; each thread's
// vectors must equal the first thread's exactly.
TEST_F(BgeGolden, ConcurrentCallersGetTheSameVectors) {
  const auto all = texts();
  const BgeEmbedder& embedder = **embedder_;
  std::vector<std::vector<Vector>> results(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < 12; ++i) results[t].push_back(embedder.embed(all[i]).value_or(Vector{}));
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 1; t < results.size(); ++t) EXPECT_EQ(results[t], results[0]);
  // An empty batch is a success with no vectors, not an error.
  auto empty = embedder.embed_batch({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Each case breaks one of the three files and takes the others from the good weights directory,
// then checks that construction fails with a message starting as given.
TEST(BgeEmbedderLoad, ConstructionErrors) {
  const auto dir = testing::minilm_dir();
  if (dir.empty()) GTEST_SKIP() << "shared all-MiniLM-L6-v2 files absent";
  TempDir tmp;
  // Truncated JSON, a tokenizer that is an empty array, and weights that are plain text.
  testing::write_file(tmp.file("bad.json"), "{\"hidden_size\": ");
  testing::write_file(tmp.file("tokenizer.json"), "[]");
  testing::write_file(tmp.file("weights.safetensors"), "not a safetensors file");
  // A randomly weighted model with hidden size 32 loads as a file but fails the check against the
  // expected dimension of 384.
  testing::BertShape narrow;
  narrow.hidden = 32;
  narrow.vocab = 64;
  narrow.heads = 2;
  narrow.classifier = false;
  testing::write_random_bert(tmp.path() / "narrow", narrow);

  // Builds a LoadedWeights from three explicit paths, so a single path can be swapped per case.
  auto with = [&](std::filesystem::path config, std::filesystem::path tok, std::filesystem::path weights) {
    loader::LoadedWeights w;
    w.config_path = std::move(config);
    w.tokenizer_path = std::move(tok);
    w.weights_path = std::move(weights);
    return w;
  };
  struct Case {
    std::string name;
    loader::LoadedWeights weights;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"missing configuration", with(tmp.path() / "none.json", dir / "tokenizer.json", dir / "model.safetensors"),
       "cache I/O error at \"" + (tmp.path() / "none.json").string() + "\": No such file or directory"},
      {"configuration that is no JSON", with(tmp.path() / "bad.json", dir / "tokenizer.json", dir / "model.safetensors"),
       "cache I/O error at \"" + (tmp.path() / "bad.json").string() + "\": "},
      {"hidden size 32", testing::weights_in(tmp.path() / "narrow", dir / "tokenizer.json"),
       "model dimension mismatch: expected 384, got 32"},
      {"broken tokenizer", with(dir / "config.json", tmp.path() / "tokenizer.json", dir / "model.safetensors"),
       "tokenizer load: "},
      {"broken weights", with(dir / "config.json", dir / "tokenizer.json", tmp.path() / "weights.safetensors"),
       "model deserialize: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = BgeEmbedder::from_weights_on_device(c.weights, ModelDevice::cpu());
    ASSERT_FALSE(built.has_value());
    // Only a prefix is compared, because the tail of each message comes from the parser or the
    // operating system.
    EXPECT_TRUE(built.error().message().starts_with(c.message_start)) << built.error().message();
  }

  // A CUDA device cannot be opened by this build's encoder library.
  DeviceResolution on_cuda;
  // A resolution whose effective device is a CUDA device; building on it must fail with the
  // DeviceInit kind.
  on_cuda.effective_device = CudaDeviceInfo{0, "GPU-x", "fake", std::nullopt, "8.6", std::nullopt};
  auto cuda = BgeEmbedder::from_weights_with_device_resolution(testing::weights_in(dir), on_cuda);
  ASSERT_FALSE(cuda.has_value());
  EXPECT_EQ(cuda.error().kind_name(), std::string("DeviceInit"));
}

TEST(BgeEmbedderLoad, RefusedDevicePolicyIsDeviceInit) {
  // The device policy is read from this environment; asking for cuda:0 is refused with the
  // DeviceInit message.
  auto built = BgeEmbedder::create(process::Environment({"KORVANE_EMBED_DEVICE=cuda:0"}));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(),
            "selected embedder device could not be initialized: cuda:0 requested but this artifact was built without "
            "CUDA");
}

}  // namespace
}  // namespace korvane
