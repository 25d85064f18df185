// The cross-encoder on a random-weight model of its real shape (hidden 128, two layers,
// the pinned tokenizer): its logits are the encoder's classifier logits of the tokenized
// pair, whatever the chunking and padding; loading refuses what it cannot use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "embedder/tiny_bert_reranker.h"
#include "embedder/model_fixtures.h"

namespace korvane {
namespace {

using testing::BertShape;
using testing::TempDir;

// Shares one random-weight model directory and the tokenizer path across all tests of the suite;
// both are heap objects, so they outlive each test and are freed in TearDownTestSuite.
class RerankerModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tokenizer_file_ = new std::filesystem::path(testing::bge_tokenizer_file());
    // An empty path means the shared tokenizer is absent: no model is written, and SetUp then
    // skips every test before dir_ is used.
    if (tokenizer_file_->empty()) return;
    dir_ = new TempDir();
    // Writes the default-shaped random model under model/, the one directory that every loader in
    // this suite reads.
    testing::write_random_bert(dir_->path() / "model", BertShape{});
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete tokenizer_file_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (tokenizer_file_->empty()) GTEST_SKIP() << "shared tokenizer.json absent";
  }
  static reranker_files::RerankerFiles files(const std::filesystem::path& dir) {
    // The tokenizer always comes from the shared file, so only the configuration and the weights
    // vary with dir.
    return {dir / "config.json", *tokenizer_file_, dir / "model.safetensors"};
  }
  static TinyBertReranker load() {
    auto reranker = TinyBertReranker::from_files(files(dir_->path() / "model"), RerankerDeviceResolution{});
    // Turns a load error into an exception carrying its description, so a broken fixture fails the
    // test loudly.
    if (!reranker) throw std::runtime_error(reranker.error().describe());
    return std::move(*reranker);
  }
  // The model's encoder alone, and the logit it gives a tokenized pair.
  static bert::BertEncoder encoder() {
    // Loads the same directory as the reranker, with pooler and classifier heads, giving an
    // independent path to the expected logits.
    auto encoder = bert::BertEncoder::load_directory(dir_->path() / "model", bert::BertHeads::PoolerAndClassifier);
    if (!encoder) throw std::runtime_error(encoder.error().message);
    return std::move(*encoder);
  }
  static float pair_logit(const bert::BertEncoder& encoder, const tokenizer::Encoding& e) {
    // Widens the encoding's ids, token types and mask into the uint32 vectors the encoder takes as
    // input.
    std::vector<uint32_t> ids(e.ids.begin(), e.ids.end()), types(e.type_ids.begin(), e.type_ids.end()),
        mask(e.attention_mask.begin(), e.attention_mask.end());
    // A batch of one row whose sequence length is the pair's token count, so no padding is
    // involved.
    auto logits = encoder.classifier_logits({1, ids.size(), ids, types, mask});
    if (!logits) throw std::runtime_error(logits.error().message);
    // The first logit of the only row is the score the reranker is compared against.
    return logits->row(0)[0];
  }
  static inline TempDir* dir_ = nullptr;
  static inline std::filesystem::path* tokenizer_file_ = nullptr;
};

TEST_F(RerankerModel, ScoresArePairLogitsOfTheEncoder) {
  TinyBertReranker reranker = load();
  auto tok = tokenizer::Tokenizer::from_file(*tokenizer_file_);
  ASSERT_TRUE(tok.has_value());

  const std::string query = "what causes p53 mutations?";
  const std::string passage = "Mutations of TP53 are frequent in human cancers.";
  auto e = tok->encode_pair(query, passage);
  ASSERT_TRUE(e.has_value());
  // The token types must reach the model: the passage is segment 1.
  EXPECT_NE(std::find(e->type_ids.begin(), e->type_ids.end(), 1), e->type_ids.end());

  // Compared within 1e-5 to the encoder's logit for the same tokenized pair, which shows that the
  // reranker passes ids, types and mask through unchanged.
  auto got = reranker.score(query, passage);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_NEAR(*got, pair_logit(encoder(), *e), 1e-5);
}

TEST_F(RerankerModel, BatchesMatchSingleScoresAcrossChunksAndPadding) {
  TinyBertReranker reranker = load();
  std::vector<std::string> texts;
  // Thirty-three passages, one more than a chunk, so the batch spans two forward passes and the
  // last pass holds a single row.
  for (int i = 0; i < 33; ++i) {
    std::string t = "passage " + std::to_string(i);
    // Each passage gets (i*7)%40 extra words, e.g. 21 for i=3 and 24 for i=32, so rows in one
    // chunk differ in length and are padded.
    for (int k = 0; k < (i * 7) % 40; ++k) t += " word" + std::to_string(k);
    texts.push_back(t);
  }
  texts[5] = std::string(4000, 'x') + " long";  // cut at 512 tokens
  texts[6] = "";
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto batch = reranker.score_batch("a query", views);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  ASSERT_EQ(batch->size(), 33u);  // 32 + 1 across two forward passes
  for (size_t i = 0; i < texts.size(); ++i) {
    auto one = reranker.score("a query", texts[i]);
    ASSERT_TRUE(one.has_value());
    // Each batched score must equal the same passage scored alone within 1e-4, whatever its chunk
    // or padding.
    EXPECT_NEAR((*batch)[i], *one, 1e-4) << "passage " << i;
  }
  // An empty passage list is a success with no scores, not an error.
  auto empty = reranker.score_batch("a query", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// A query far longer than a pair holds is read up to its first 512 words, once per
// call: the scores are still those of the whole query's pairs, as the tokenizer cuts them.
TEST_F(RerankerModel, ALongQueryScoresAsTheWholeQuerysPairs) {
  TinyBertReranker reranker = load();
  const bert::BertEncoder model = encoder();
  auto whole = tokenizer::Tokenizer::from_file(*tokenizer_file_);
  ASSERT_TRUE(whole.has_value());
  // The reference tokenizer cuts pairs to kRerankerMaxTokens, longest side first, from the right,
  // with stride 0; the reranker's scores must equal the logits of pairs cut this way.
  auto tok = whole->with_truncation(tokenizer::Truncation{kRerankerMaxTokens, tokenizer::TruncationStrategy::kLongestFirst,
                                                          0, tokenizer::Direction::kRight});
  ASSERT_TRUE(tok.has_value());

  std::string words;  // about 64 KiB of distinct words
  // Words are "term" plus i*7919 mod 100003, e.g. term0, term7919, term15838, appended until the
  // string reaches 65,000 bytes.
  for (int i = 0; words.size() < 65'000; ++i) words += "term" + std::to_string(i * 7919 % 100'003) + " ";
  std::string dropped;  // words of control characters only, which give no token
  for (int i = 0; i < 700; ++i) dropped += "\x01\x02 ";
  std::string long_passage;
  for (int i = 0; i < 600; ++i) long_passage += "passage" + std::to_string(i) + " ";
  const std::vector<std::string> passages = {"a short passage", long_passage, ""};
  const std::vector<std::string_view> views(passages.begin(), passages.end());

  // Three queries: the long one, the same one after 700 words that give no token, and a 3,000-byte
  // prefix with two leading spaces, which may end mid-word.
  for (const std::string& query : {words, dropped + words, "  " + words.substr(0, 3000)}) {
    auto batch = reranker.score_batch(query, views);
    ASSERT_TRUE(batch.has_value()) << batch.error();
    for (size_t i = 0; i < passages.size(); ++i) {
      auto e = tok->encode_pair(query, passages[i]);
      ASSERT_TRUE(e.has_value());
      const float want = pair_logit(model, *e);
      // Batched and single scores are both checked against the reference logit, for a short
      // passage, a 600-word passage and an empty one.
      EXPECT_NEAR((*batch)[i], want, 1e-4) << "query of " << query.size() << " bytes, passage " << i;
      auto one = reranker.score(query, passages[i]);
      ASSERT_TRUE(one.has_value());
      EXPECT_NEAR(*one, want, 1e-4);
    }
  }
}

TEST_F(RerankerModel, LoadRefusals) {
  TempDir dir;
  const auto good = dir_->path() / "model";
  struct Case {
    std::string name;
    std::function<reranker_files::RerankerFiles()> setup;
    size_t kind;  // index in RerankerLoadError::Value
  };
  // Each case builds its files inside a fresh TempDir and expects the error variant at the given
  // index; both configuration faults share index 2.
  const std::vector<Case> cases = {
      {"missing configuration", [&] { return reranker_files::RerankerFiles{dir.path() / "none.json", *tokenizer_file_, good / "model.safetensors"}; }, 2},
      {"configuration that is no JSON", [&] {
         testing::write_file(dir.file("bad.json"), "{not json");
         return reranker_files::RerankerFiles{dir.path() / "bad.json", *tokenizer_file_, good / "model.safetensors"};
       }, 2},
      {"hidden size 64", [&] {
         // Only hidden and vocab differ from the default shape, and the reranker refuses it with
         // variant 5.
         BertShape narrow;
         narrow.hidden = 64;
         narrow.vocab = 100;
         testing::write_random_bert(dir.path() / "narrow", narrow);
         return files(dir.path() / "narrow");
       }, 5},
      {"broken tokenizer", [&] {
         // Valid JSON naming a Unigram model, with the configuration and weights taken from the
         // good model.
         testing::write_file(dir.file("tokenizer.json"), R"({"model": {"type": "Unigram"}})");
         return reranker_files::RerankerFiles{good / "config.json", dir.path() / "tokenizer.json", good / "model.safetensors"};
       }, 6},
      {"weights that are not safetensors", [&] {
         testing::write_file(dir.file("w.safetensors"), "garbage");
         return reranker_files::RerankerFiles{good / "config.json", *tokenizer_file_, dir.path() / "w.safetensors"};
       }, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = TinyBertReranker::from_files(c.setup(), RerankerDeviceResolution{});
    ASSERT_FALSE(loaded.has_value());
    // The variant index is compared rather than the message; describe() is printed only on a
    // mismatch.
    EXPECT_EQ(loaded.error().value().index(), c.kind) << loaded.error().describe();
  }
}

TEST(RerankerLoad, InvalidDevicePolicyRefusesBeforeAnyFile) {
  TempDir cache;
  // Only the environment given here is read, and gpu is not among the accepted device values.
  const process::Environment settings({"KORVANE_RERANKER_CACHE=" + cache.path().string(), "KORVANE_RERANK_DEVICE=gpu"});
  auto loaded = TinyBertReranker::try_load(settings);
  ASSERT_FALSE(loaded.has_value());
  const auto* refused = loaded.error().as<RerankerLoadError::DevicePolicy>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->error.message(), "invalid KORVANE_RERANK_DEVICE=\"gpu\"; expected auto, cpu, or cuda:N");
  // The cache directory stays empty, so the refusal comes before any file is written there.
  EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
}

}  // namespace
}  // namespace korvane
