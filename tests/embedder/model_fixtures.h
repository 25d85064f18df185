// Model directories for the embedder tests: random-weight BERT models of a chosen shape
// written in the real file formats, and the real all-MiniLM-L6-v2 files of the shared
// data folder.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "embedder/loader.h"
#include "platform/safetensors/safetensors_writer.h"
#include "support/test_support.h"

namespace korvane::testing {

// The defaults describe a small two-layer model. `vocab` and `positions` set the row counts of the
// embedding tables, so they dominate the file size: 30522 × 128 = 3,906,816 word-embedding floats,
// about 15.6 MB as F32.
struct BertShape {
  size_t vocab = 30522;
  size_t hidden = 128;
  size_t layers = 2;
  size_t heads = 2;
  size_t intermediate = 256;
  size_t positions = 512;
  bool classifier = true;  // "bert." prefix, pooler and a one-logit classifier
};

// Writes config.json and model.safetensors of a seeded random model into `dir`.
inline void write_random_bert(const std::filesystem::path& dir, const BertShape& s, unsigned seed = 7) {
  // Creates `dir` and any missing parents first, so callers may pass a fresh path inside a
  // temporary directory.
  std::filesystem::create_directories(dir);
  // The config mirrors the shape field for field. `architectures` follows `classifier`, so a
  // loader that picks the model head from the config sees the same choice that decides the tensor
  // names below.
  nlohmann::json config = {{"architectures", {s.classifier ? "BertForSequenceClassification" : "BertModel"}},
                           {"model_type", "bert"},
                           {"vocab_size", s.vocab},
                           {"hidden_size", s.hidden},
                           {"num_hidden_layers", s.layers},
                           {"num_attention_heads", s.heads},
                           {"intermediate_size", s.intermediate},
                           {"max_position_embeddings", s.positions},
                           {"type_vocab_size", 2},
                           {"layer_norm_eps", 1e-12},
                           {"hidden_act", "gelu"}};
  // Only the classifier variant gets a label map, and it has a single entry to match the
  // one-output `classifier` layer written at the end.
  if (s.classifier) config["id2label"] = {{"0", "LABEL_0"}};
  write_file((dir / "config.json").string(), config.dump());

  // One generator seeded once and drawn in the fixed order of the `add` calls, so equal seed and
  // shape give byte-identical weights on every run.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // `storage` owns the float buffers and `tensors` their descriptions. `add` pushes to both, so
  // `tensors[i]` and `storage[i]` always describe the same tensor.
  std::vector<std::vector<float>> storage;
  std::vector<safetensors::TensorToWrite> tensors;
  const std::string prefix = s.classifier ? "bert." : "";
  // The element count is the product of the shape's dimensions; for example {256, 128} gives 32768
  // values. Each value is `offset + N(0,1) * scale`.
  auto add = [&](const std::string& name, std::vector<uint64_t> shape, float scale, float offset = 0.0f) {
    size_t count = 1;
    for (auto d : shape) count *= d;
    std::vector<float> values(count);
    for (auto& v : values) v = offset + normal(rng) * scale;
    storage.push_back(std::move(values));
    tensors.push_back({name, safetensors::Dtype::F32, std::move(shape), {}});
  };
  auto linear = [&](const std::string& name, size_t in, size_t out) {
    // Weights are stored as {out, in}, one row per output. A spread of 1/√in keeps outputs near
    // unit scale: in = 128 gives about 0.088.
    add(name + ".weight", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
    add(name + ".bias", {out}, 0.1f);
  };
  auto norm = [&](const std::string& name) {
    // Norm gains are centred on 1 and biases on 0, each with a spread of 0.1, so the normalisation
    // starts close to the identity.
    add(name + ".weight", {s.hidden}, 0.1f, 1.0f);
    add(name + ".bias", {s.hidden}, 0.1f);
  };
  add(prefix + "embeddings.word_embeddings.weight", {s.vocab, s.hidden}, 1.0f);
  add(prefix + "embeddings.position_embeddings.weight", {s.positions, s.hidden}, 0.5f);
  add(prefix + "embeddings.token_type_embeddings.weight", {2, s.hidden}, 0.5f);
  norm(prefix + "embeddings.LayerNorm");
  for (size_t i = 0; i < s.layers; ++i) {
    // Every per-layer name shares the prefix `encoder.layer.<i>.`, with `bert.` in front for the
    // classifier variant.
    const std::string p = prefix + "encoder.layer." + std::to_string(i) + ".";
    for (const char* part : {"query", "key", "value"}) linear(p + "attention.self." + part, s.hidden, s.hidden);
    linear(p + "attention.output.dense", s.hidden, s.hidden);
    norm(p + "attention.output.LayerNorm");
    // The feed-forward block widens from `hidden` to `intermediate` and `output.dense` narrows it
    // back, e.g. 128 → 256 → 128 with the defaults.
    linear(p + "intermediate.dense", s.hidden, s.intermediate);
    linear(p + "output.dense", s.intermediate, s.hidden);
    norm(p + "output.LayerNorm");
  }
  // The pooler is written for both variants. Without the classifier its name simply has no prefix.
  linear(prefix + "pooler.dense", s.hidden, s.hidden);
  if (s.classifier) linear("classifier", s.hidden, 1);
  // Values are attached only after every tensor has been added. The pairing is by index, relying
  // on `add` pushing to both vectors.
  for (size_t i = 0; i < tensors.size(); ++i) tensors[i].values = storage[i];
  // A write failure throws, so a test using this fixture stops at once instead of loading a
  // missing file.
  auto written = safetensors::write_safetensors(dir / "model.safetensors", tensors);
  if (!written) throw std::runtime_error(written.error().message);
}

// The shared all-MiniLM-L6-v2 directory, or empty when the shared data is absent.
inline std::filesystem::path minilm_dir() {
  // Returns empty both when no shared data folder is set and when the weights file is not there,
  // so callers only need to test for empty.
  const auto shared = shared_data_dir();
  if (shared.empty()) return {};
  auto dir = shared / "models" / "all-MiniLM-L6-v2";
  return std::filesystem::exists(dir / "model.safetensors") ? dir : std::filesystem::path();
}

// The shared tokenizer.json of the pinned models (bge-small-en-v1.5), or empty.
inline std::filesystem::path bge_tokenizer_file() {
  const auto shared = shared_data_dir();
  if (shared.empty()) return {};
  // Same rule as `minilm_dir`: empty unless the file itself exists.
  auto file = shared / "models" / "bge-small-en-v1.5" / "tokenizer.json";
  return std::filesystem::exists(file) ? file : std::filesystem::path();
}

// Only builds paths and checks nothing on disk. A directory without its own tokenizer can borrow
// one, as in `weights_in(dir, bge_tokenizer_file())`.
inline loader::LoadedWeights weights_in(const std::filesystem::path& dir,
                                        const std::filesystem::path& tokenizer = {}) {
  loader::LoadedWeights w;
  w.config_path = dir / "config.json";
  // An empty `tokenizer` argument means the tokenizer is expected beside the config and weights.
  w.tokenizer_path = tokenizer.empty() ? dir / "tokenizer.json" : tokenizer;
  w.weights_path = dir / "model.safetensors";
  return w;
}

}  // namespace korvane::testing
