// Loading a BERT encoder: configurations, weights that disagree with them, other
// spellings and precisions of the same weights, and hundreds of damaged files, each of
// which must give a clear error and never a crash.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bert/bert_config.h"
#include "platform/bert/bert_encoder.h"
#include "platform/safetensors/safetensors_file.h"
#include "platform/safetensors/safetensors_writer.h"
#include "support/test_support.h"

namespace korvane::bert {
namespace {

using korvane::testing::read_file;
using korvane::testing::shared_data_dir;
using korvane::testing::TempDir;
using korvane::testing::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

// Fixture models live in the source tree under KORVANE_SOURCE_DIR; each subdirectory used here
// ("embedder", "cross_encoder") holds a config.json and a model.safetensors.
const fs::path kFixtures = fs::path(KORVANE_SOURCE_DIR) / "tests/data/bert_tiny";

// The file is parsed again on every call, so each test case gets its own copy to change. A parse
// error throws from json::parse and fails the test.
json fixture_config(const std::string& model) { return json::parse(read_file((kFixtures / model / "config.json").string())); }

// The fixture's tensors, read as floats, ready to be written again in another form.
struct Tensors {
  // Parallel vectors: names[i], shapes[i] and values[i] describe the same tensor, in the order the
  // fixture file lists its tensors.
  std::vector<std::string> names;
  std::vector<std::vector<uint64_t>> shapes;
  std::vector<std::vector<float>> values;

  // `rename` gives the name each tensor is written under. An empty name drops that tensor, which
  // is how tests remove a single weight. Every kept tensor is written as F32 with its fixture
  // shape and values.
  std::vector<safetensors::TensorToWrite> to_write(const std::function<std::string(const std::string&)>& rename) const {
    std::vector<safetensors::TensorToWrite> out;
    for (size_t i = 0; i < names.size(); ++i) {
      std::string name = rename(names[i]);
      if (!name.empty()) out.push_back({name, safetensors::Dtype::F32, shapes[i], values[i]});
    }
    return out;
  }
};

// Failing to open the fixture throws a runtime_error carrying the loader's message, so a broken
// fixture stops the test instead of producing an empty Tensors.
Tensors fixture_tensors(const std::string& model) {
  auto file = safetensors::SafetensorsFile::open(kFixtures / model / "model.safetensors");
  if (!file) throw std::runtime_error(file.error().message);
  Tensors t;
  for (const auto& info : file->tensors()) {
    t.names.push_back(info.name);
    t.shapes.push_back(info.shape);
    t.values.push_back(*file->read_f32(info));
  }
  return t;
}

// A model directory with `config` and the given tensors.
fs::path write_model(const TempDir& dir, const std::string& name, const json& config,
                     const std::vector<safetensors::TensorToWrite>& tensors) {
  // Each call writes into `name` under the temporary directory. Loops that reuse the same name
  // overwrite the previous model's files, so one directory serves every case.
  fs::path path = dir.path() / name;
  fs::create_directories(path);
  write_file((path / "config.json").string(), config.dump());
  auto written = safetensors::write_safetensors(path / "model.safetensors", tensors);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(written.has_value());
  return path;
}

std::vector<float> logits_of(const BertEncoder& encoder) {
  // Six ids form two rows of three tokens: row one is 2,7,9 with types 0,0,1, and row two is
  // 11,3,0 with types 1,1,0. The mask's final 0 marks the last token of row two as padding.
  const std::vector<uint32_t> ids{2, 7, 9, 11, 3, 0}, types{0, 0, 1, 1, 1, 0}, mask{1, 1, 1, 1, 1, 0};
  // The leading 2 and 3 match the six ids read as two rows of three.
  auto logits = encoder.classifier_logits({2, 3, ids, types, mask});
  EXPECT_TRUE(logits.has_value());
  // On failure an empty vector is returned, so callers' comparisons fail rather than dereferencing
  // a missing value.
  return logits ? logits->values : std::vector<float>{};
}

std::vector<float> states_of(const BertEncoder& encoder) {
  // Two rows of four tokens. The trailing mask zeros pad the last two positions of row two.
  const std::vector<uint32_t> ids{2, 7, 9, 11, 3, 5, 0, 0}, mask{1, 1, 1, 1, 1, 1, 0, 0};
  // No token types are passed here, unlike logits_of.
  auto states = encoder.last_hidden_state({2, 4, ids, {}, mask});
  EXPECT_TRUE(states.has_value());
  return states ? states->values : std::vector<float>{};
}

TEST(BertConfig, ParsesTheRealEmbedderConfiguration) {
  const fs::path shared = shared_data_dir();
  const fs::path path = shared / "models/bge-small-en-v1.5/config.json";
  // The full-size model is optional, so the test is skipped rather than failed when the shared
  // data directory or the file is absent.
  if (shared.empty() || !fs::exists(path)) GTEST_SKIP() << "shared model files not found (../shared/models)";
  auto config = load_bert_config(path);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->vocab_size, 30522u);
  EXPECT_EQ(config->hidden_size, 384u);
  EXPECT_EQ(config->num_hidden_layers, 12u);
  EXPECT_EQ(config->num_attention_heads, 12u);
  EXPECT_EQ(config->intermediate_size, 1536u);
  EXPECT_EQ(config->max_position_embeddings, 512u);
  EXPECT_EQ(config->type_vocab_size, 2u);
  EXPECT_FLOAT_EQ(config->layer_norm_eps, 1e-12f);
  // head_size is hidden_size divided by the head count: 384 / 12 = 32.
  EXPECT_EQ(config->head_size(), 32u);
}

// Only the five size fields are given, so every other field must come from its default.
TEST(BertConfig, FillsTheUsualDefaults) {
  auto config = parse_bert_config(
      R"({"vocab_size":10,"hidden_size":8,"num_hidden_layers":1,"num_attention_heads":2,"intermediate_size":16})");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->max_position_embeddings, 512u);
  EXPECT_EQ(config->type_vocab_size, 2u);
  EXPECT_FLOAT_EQ(config->layer_norm_eps, 1e-12f);
  EXPECT_EQ(config->hidden_act, "gelu");
  EXPECT_EQ(config->num_labels, 2u);
  auto labels = parse_bert_config(
      R"({"vocab_size":10,"hidden_size":8,"num_hidden_layers":1,"num_attention_heads":2,"intermediate_size":16,
          "num_labels":3})");
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(labels->num_labels, 3u);
}

TEST(BertConfig, RefusesMalformedOrUnsupportedConfigurations) {
  // Each case changes one field of the embedder fixture's configuration and must be refused.
  const json base = fixture_config("embedder");
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* message_part;
  };
  const std::vector<Case> cases{
      {"tanh GELU", [](json& c) { c["hidden_act"] = "gelu_new"; }, "\"hidden_act\" is \"gelu_new\""},
      {"ReLU", [](json& c) { c["hidden_act"] = "relu"; }, "only \"gelu\""},
      {"activation not text", [](json& c) { c["hidden_act"] = 1; }, "\"hidden_act\" must be text"},
      {"no hidden size", [](json& c) { c.erase("hidden_size"); }, "\"hidden_size\" is missing"},
      {"no vocabulary", [](json& c) { c.erase("vocab_size"); }, "\"vocab_size\" is missing"},
      {"zero layers", [](json& c) { c["num_hidden_layers"] = 0; }, "\"num_hidden_layers\" must be an integer"},
      {"negative heads", [](json& c) { c["num_attention_heads"] = -4; }, "\"num_attention_heads\""},
      {"fractional size", [](json& c) { c["intermediate_size"] = 64.5; }, "\"intermediate_size\""},
      {"size as text", [](json& c) { c["hidden_size"] = "32"; }, "got \"32\""},
      {"absurd size", [](json& c) { c["vocab_size"] = 1ull << 40; }, "\"vocab_size\" must be an integer from 1 to"},
      {"heads do not divide", [](json& c) { c["num_attention_heads"] = 5; }, "not a multiple"},
      {"zero epsilon", [](json& c) { c["layer_norm_eps"] = 0; }, "\"layer_norm_eps\""},
      {"epsilon as text", [](json& c) { c["layer_norm_eps"] = "1e-12"; }, "\"layer_norm_eps\""},
      {"another model", [](json& c) { c["model_type"] = "roberta"; }, "only \"bert\""},
      {"relative positions", [](json& c) { c["position_embedding_type"] = "relative_key"; }, "only \"absolute\""},
      {"labels not object", [](json& c) { c["id2label"] = json::array({"a"}); }, "\"id2label\""},
      {"zero labels", [](json& c) { c["num_labels"] = 0; }, "\"num_labels\""},
  };
  for (const Case& c : cases) {
    json config = base;
    c.change(config);
    // The second argument names the source, and every message must start with it followed by ": ".
    auto parsed = parse_bert_config(config.dump(), "cfg.json");
    ASSERT_FALSE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed.error().kind, BertError::Kind::Config) << c.what;
    EXPECT_NE(parsed.error().message.find("cfg.json: "), std::string::npos) << c.what;
    EXPECT_NE(parsed.error().message.find(c.message_part), std::string::npos) << c.what << ": " << parsed.error().message;
  }
  // These texts are not a JSON object at all: empty, an array, unterminated, null, and a trailing
  // comma. No source name is given, so only the error kind is checked.
  for (const char* text : {"", "[]", "{", "null", "{\"hidden_size\": 32,}"}) {
    auto parsed = parse_bert_config(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().kind, BertError::Kind::Config);
  }
}

// The fixture's weights are written unchanged beside a changed configuration. The messages show
// the embedder as vocabulary 64, hidden size 32 and two layers, so 3 layers needs a missing layer
// 2 and 1 layer leaves layer 1 unexplained.
TEST(BertEncoderLoading, RefusesWeightsThatDisagreeWithTheConfiguration) {
  TempDir dir;
  const Tensors tensors = fixture_tensors("embedder");
  const auto same = [](const std::string& n) { return n; };
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* message_part;
  };
  const std::vector<Case> cases{
      {"wider hidden", [](json& c) { c["hidden_size"] = 48; },
       "tensor \"embeddings.word_embeddings.weight\" has shape [64, 32], the configuration needs [64, 48]"},
      {"larger vocabulary", [](json& c) { c["vocab_size"] = 65; }, "embeddings.word_embeddings.weight"},
      {"more positions", [](json& c) { c["max_position_embeddings"] = 512; }, "embeddings.position_embeddings.weight"},
      {"more token types", [](json& c) { c["type_vocab_size"] = 3; }, "embeddings.token_type_embeddings.weight"},
      {"wider intermediate", [](json& c) { c["intermediate_size"] = 128; }, "encoder.layer.0.intermediate.dense.weight"},
      {"a layer more", [](json& c) { c["num_hidden_layers"] = 3; },
       "tensor \"encoder.layer.2.attention.self.query.weight\" is missing"},
      {"a layer less", [](json& c) { c["num_hidden_layers"] = 1; }, "more encoder layers than the configuration's 1"},
  };
  for (const Case& c : cases) {
    json config = fixture_config("embedder");
    c.change(config);
    // Every case overwrites the same directory "m"; the loader must read only the files as they
    // are now.
    const fs::path model = write_model(dir, "m", config, tensors.to_write(same));
    auto encoder = BertEncoder::load_directory(model);
    ASSERT_FALSE(encoder.has_value()) << c.what;
    EXPECT_EQ(encoder.error().kind, BertError::Kind::Weights) << c.what;
    EXPECT_NE(encoder.error().message.find(c.message_part), std::string::npos) << c.what << ": " << encoder.error().message;
  }

  // Every tensor the model needs is named when it is missing.
  for (const char* missing : {"embeddings.LayerNorm.bias", "encoder.layer.1.attention.self.value.bias",
                              "encoder.layer.0.attention.output.LayerNorm.weight", "encoder.layer.1.output.dense.weight"}) {
    // The rename returns empty for exactly one name, so to_write omits that tensor and writes
    // everything else.
    const fs::path model = write_model(dir, "m", fixture_config("embedder"), tensors.to_write([&](const std::string& n) {
      return n == missing ? std::string() : n;
    }));
    auto encoder = BertEncoder::load_directory(model);
    ASSERT_FALSE(encoder.has_value()) << missing;
    EXPECT_NE(encoder.error().message.find(std::string("\"") + missing + "\" is missing"), std::string::npos)
        << encoder.error().message;
  }
  // Heads asked for must be there; the embedder fixture has a pooler but no classifier.
  auto no_classifier = BertEncoder::load_directory(kFixtures / "embedder", BertHeads::PoolerAndClassifier);
  ASSERT_FALSE(no_classifier.has_value());
  EXPECT_NE(no_classifier.error().message.find("\"classifier.weight\" is missing"), std::string::npos);
  // The cross-encoder's classifier has one output: a configuration with two labels disagrees.
  json two_labels = fixture_config("cross_encoder");
  // Two id2label entries imply two labels. The classifier stored in the cross-encoder fixture is
  // [1, 16], that is, one output over a hidden size of 16.
  two_labels["id2label"] = {{"0", "a"}, {"1", "b"}};
  const Tensors cross = fixture_tensors("cross_encoder");
  auto mismatch = BertEncoder::load_directory(write_model(dir, "c", two_labels, cross.to_write(same)),
                                              BertHeads::PoolerAndClassifier);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(mismatch.error().message.find("\"classifier.weight\" has shape [1, 16], the configuration needs [2, 16]"),
            std::string::npos)
      << mismatch.error().message;
}

TEST(BertEncoderLoading, RefusesNonFiniteWeights) {
  TempDir dir;
  Tensors tensors = fixture_tensors("embedder");
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    // A fresh copy for each bad value, so each written model holds exactly one non-finite number:
    // element 3 of that one bias.
    Tensors changed = tensors;
    for (size_t i = 0; i < changed.names.size(); ++i) {
      if (changed.names[i] == "encoder.layer.1.intermediate.dense.bias") changed.values[i][3] = bad;
    }
    const fs::path model =
        write_model(dir, "m", fixture_config("embedder"), changed.to_write([](const std::string& n) { return n; }));
    auto encoder = BertEncoder::load_directory(model);
    ASSERT_FALSE(encoder.has_value());
    EXPECT_NE(encoder.error().message.find("\"encoder.layer.1.intermediate.dense.bias\" holds a value that is not finite"),
              std::string::npos)
        << encoder.error().message;
  }
}

// Checkpoints name the same weights differently: with a "bert." prefix or without, and
// LayerNorm parameters as gamma/beta. Each spelling gives exactly the same model.
TEST(BertEncoderLoading, AcceptsOtherSpellingsOfTheSameWeights) {
  TempDir dir;
  const Tensors cross = fixture_tensors("cross_encoder");
  // Reference logits come from the fixture as stored. Each respelled copy must reproduce them
  // exactly, since EXPECT_EQ on float vectors compares every value for equality.
  const auto original = BertEncoder::load_directory(kFixtures / "cross_encoder", BertHeads::PoolerAndClassifier);
  ASSERT_TRUE(original.has_value()) << original.error().message;
  const std::vector<float> expected = logits_of(*original);
  const std::vector<std::function<std::string(const std::string&)>> spellings{
      [](const std::string& n) { return n.starts_with("bert.") ? n.substr(5) : n; },
      [](const std::string& n) {
        std::string out = n;
        // Suffix renames, e.g. "embeddings.LayerNorm.weight" becomes "embeddings.LayerNorm.gamma".
        // The two suffixes are disjoint, so at most one applies to a name.
        for (auto [from, to] : {std::pair{"LayerNorm.weight", "LayerNorm.gamma"}, {"LayerNorm.bias", "LayerNorm.beta"}}) {
          if (out.ends_with(from)) out = out.substr(0, out.size() - std::strlen(from)) + to;
        }
        return out;
      },
  };
  for (const auto& rename : spellings) {
    const fs::path model = write_model(dir, "m", fixture_config("cross_encoder"), cross.to_write(rename));
    auto encoder = BertEncoder::load_directory(model, BertHeads::PoolerAndClassifier);
    ASSERT_TRUE(encoder.has_value()) << encoder.error().message;
    EXPECT_EQ(logits_of(*encoder), expected);
  }
}

// The F16 and BF16 copies of the embedder load and stay close to the F32 model.
TEST(BertEncoderLoading, LoadsHalfAndBfloatWeights) {
  const auto f32 = BertEncoder::load_directory(kFixtures / "embedder");
  ASSERT_TRUE(f32.has_value());
  const std::vector<float> reference = states_of(*f32);
  // BF16 keeps fewer significand bits than F16, so its states may drift further from F32: 0.15
  // allowed against 0.02.
  for (auto [file, tolerance] : {std::pair{"model_f16.safetensors", 0.02}, {"model_bf16.safetensors", 0.15}}) {
    // load takes the configuration and weights paths separately, which lets the F16 and BF16 files
    // sit beside the F32 one in the same directory.
    auto encoder = BertEncoder::load(kFixtures / "embedder/config.json", kFixtures / "embedder" / file);
    ASSERT_TRUE(encoder.has_value()) << encoder.error().message;
    const std::vector<float> states = states_of(*encoder);
    ASSERT_EQ(states.size(), reference.size());
    double worst = 0;
    for (size_t i = 0; i < states.size(); ++i) worst = std::max(worst, double(std::abs(states[i] - reference[i])));
    EXPECT_LT(worst, tolerance) << file;
    // A nonzero difference shows the lower-precision file was actually used and the F32 weights
    // were not loaded instead.
    EXPECT_GT(worst, 0.0) << file;
  }
}

TEST(BertEncoderLoading, ReportsMissingAndUnreadableFiles) {
  TempDir dir;
  // An empty directory has no config.json; that is an Io error naming the file, not a Config
  // error.
  auto no_config = BertEncoder::load_directory(dir.path());
  ASSERT_FALSE(no_config.has_value());
  EXPECT_EQ(no_config.error().kind, BertError::Kind::Io);
  EXPECT_NE(no_config.error().message.find("config.json"), std::string::npos);

  // A directory named config.json exists but cannot be read as a file, and must still give an Io
  // error.
  fs::create_directories(dir.path() / "config.json");
  auto config_dir = BertEncoder::load_directory(dir.path());
  ASSERT_FALSE(config_dir.has_value());
  EXPECT_EQ(config_dir.error().kind, BertError::Kind::Io);

  auto no_weights = BertEncoder::load(kFixtures / "embedder/config.json", dir.path() / "absent.safetensors");
  ASSERT_FALSE(no_weights.has_value());
  EXPECT_EQ(no_weights.error().kind, BertError::Kind::Io);
  EXPECT_NE(no_weights.error().message.find("absent.safetensors"), std::string::npos);
}

// Damaged copies of the model files, loaded through the encoder: truncated and
// byte-changed weights files and configuration texts. Each load either fails with a
// message or gives a working model; nothing crashes or reads out of bounds.
TEST(BertEncoderLoading, DamagedFilesNeverCrash) {
  TempDir dir;
  const fs::path model = dir.path() / "m";
  fs::create_directories(model);
  const std::string weights = read_file((kFixtures / "cross_encoder/model.safetensors").string());
  const std::string config = read_file((kFixtures / "cross_encoder/config.json").string());
  uint64_t header_length = 0;
  // A safetensors file starts with an 8-byte unsigned little-endian header length. memcpy reads it
  // in host byte order.
  std::memcpy(&header_length, weights.data(), 8);
  size_t failures = 0, loads = 0;
  // Each attempt writes both files and loads them with the classifier. A refusal must carry a
  // non-empty message; a success must produce only finite logits.
  auto attempt = [&](const std::string& weight_bytes, const std::string& config_text) {
    write_file((model / "model.safetensors").string(), weight_bytes);
    write_file((model / "config.json").string(), config_text);
    auto encoder = BertEncoder::load_directory(model, BertHeads::PoolerAndClassifier);
    ++loads;
    if (!encoder) {
      EXPECT_FALSE(encoder.error().message.empty());
      ++failures;
      return;
    }
    for (float v : logits_of(*encoder)) EXPECT_TRUE(std::isfinite(v));
  };

  // Seven-byte steps cover the length prefix, the JSON header and the first 8 data bytes; 401-byte
  // steps cover the rest. With a 1000-byte header, the 7-byte steps run while the length is below
  // 1016.
  for (size_t len = 0; len < weights.size(); len += len < 8 + header_length + 8 ? 7 : 401) attempt(weights.substr(0, len), config);
  // The fixed seed makes the damaged inputs the same on every run.
  std::mt19937 rng(99);
  // Eleven elements: characters that alter JSON structure or numbers, plus an explicit NUL byte. A
  // brace list adds no terminator, so sizeof counts exactly these eleven.
  const char replacements[] = {'}', '"', ',', '[', ']', '0', '1', '9', '-', 'e', '\0'};
  for (int i = 0; i < 150; ++i) {
    std::string bytes = weights;
    // The offset runs from 8 to 8 + header_length - 1, so only bytes of the JSON header change,
    // never the length prefix or tensor data.
    bytes[8 + rng() % header_length] = replacements[rng() % sizeof(replacements)];
    attempt(bytes, config);
  }
  // Truncated configurations in 5-character steps, starting with the empty text.
  for (size_t len = 0; len < config.size(); len += 5) attempt(weights, config.substr(0, len));
  for (int i = 0; i < 100; ++i) {
    std::string text = config;
    text[rng() % text.size()] = replacements[rng() % sizeof(replacements)];
    attempt(weights, text);
  }
  EXPECT_GT(loads, 300u);
  // Most damaged inputs must be refused. The threshold is below the attempt count because some
  // changes, such as one digit altered in a value, still load a working model.
  EXPECT_GT(failures, 250u);
}

}  // namespace
}  // namespace korvane::bert
