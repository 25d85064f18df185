// The configuration of a BERT encoder as the model hub writes it in "config.json".
//
// Required: "vocab_size", "hidden_size", "num_hidden_layers", "num_attention_heads",
// "intermediate_size". Optional, with the hub's defaults: "max_position_embeddings"
// (512), "type_vocab_size" (2), "layer_norm_eps" (1e-12), "hidden_act" ("gelu"), the
// label count ("id2label" entries, else "num_labels", else 2). Refused with a clear
// error: an activation other than "gelu" (the exact erf form), a "model_type" other
// than "bert", a "position_embedding_type" other than "absolute", a hidden size not
// divisible by the head count, and sizes outside sane limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/bert/bert_error.h"

namespace korvane::bert {

struct BertConfig {
  uint64_t vocab_size = 0;
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t intermediate_size = 0;
  uint64_t max_position_embeddings = 512;
  uint64_t type_vocab_size = 2;
  float layer_norm_eps = 1e-12f;
  std::string hidden_act = "gelu";
  uint64_t num_labels = 2;

  uint64_t head_size() const { return hidden_size / num_attention_heads; }
};

// Parses configuration text. `origin` names its file in messages.
Result<BertConfig> parse_bert_config(std::string_view json_text, std::string_view origin = "config.json");
Result<BertConfig> load_bert_config(const std::filesystem::path& path);

}  // namespace korvane::bert
