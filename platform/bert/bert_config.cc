/*
 * Parses a BERT "config.json" into a BertConfig, stopping at the first field that fails and
 * returning an error prefixed with `origin`. The seven size fields are read from a table that
 * pairs each JSON key with a pointer to its member, its upper limit and whether it is required; an
 * absent or null optional field keeps the struct's default. The size fields are followed by the
 * head-divisibility check, "layer_norm_eps", the three fixed text fields and the label count.
 * load_bert_config reads the whole file into memory and hands the text to parse_bert_config with
 * the path as origin.
 */
#include "platform/bert/bert_config.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace korvane::bert {

namespace {

using Kind = BertError::Kind;
using nlohmann::json;

// Every configuration refusal has the form "<origin>: <message>", for example "config.json:
// \"hidden_size\" is missing".
std::unexpected<BertError> config_error(std::string_view origin, std::string message) {
  return bert_error(Kind::Config, std::string(origin) + ": " + std::move(message));
}

// One row of the size table: `field` is a pointer to a BertConfig member, so one loop can fill all
// size fields.
struct SizeField {
  const char* key;
  uint64_t BertConfig::*field;
  uint64_t max;
  bool required;
};

// Order matters: both divisibility operands are required here, so they are nonzero by the time the
// divisibility check runs and it cannot divide by zero.
constexpr SizeField kSizeFields[] = {
    {"vocab_size", &BertConfig::vocab_size, uint64_t{1} << 24, true},
    {"hidden_size", &BertConfig::hidden_size, 16384, true},
    {"num_hidden_layers", &BertConfig::num_hidden_layers, 256, true},
    {"num_attention_heads", &BertConfig::num_attention_heads, 1024, true},
    {"intermediate_size", &BertConfig::intermediate_size, 262144, true},
    {"max_position_embeddings", &BertConfig::max_position_embeddings, 65536, false},
    {"type_vocab_size", &BertConfig::type_vocab_size, 65536, false},
};

// Upper limit for both "id2label" entries and "num_labels".
constexpr uint64_t kMaxLabels = 65536;

// A value as messages show it: short primitives as JSON text, anything else by its type.
std::string describe(const json& value) {
  // A long primitive, such as a string whose quoted form exceeds 40 characters, falls through and
  // is shown by type as "a JSON string".
  if (value.is_primitive()) {
    std::string text = value.dump();
    if (text.size() <= 40) return text;
  }
  return std::string("a JSON ") + value.type_name();
}

// An absent or null key yields `fallback`; any non-string value, including a number, is refused.
Result<std::string> optional_text(const json& root, const char* key, std::string fallback, std::string_view origin) {
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return fallback;
  if (!it->is_string()) return config_error(origin, std::string("\"") + key + "\" must be text");
  return it->get<std::string>();
}

// "id2label" takes precedence whenever it is present and not null: with three entries and
// "num_labels": 5 the count is 3. With neither key the count is 2.
Result<uint64_t> label_count(const json& root, std::string_view origin) {
  auto labels = root.find("id2label");
  if (labels != root.end() && !labels->is_null()) {
    if (!labels->is_object()) return config_error(origin, "\"id2label\" must be an object");
    if (labels->empty() || labels->size() > kMaxLabels) {
      return config_error(origin, "\"id2label\" must name from 1 to " + std::to_string(kMaxLabels) + " labels");
    }
    return labels->size();
  }
  auto count = root.find("num_labels");
  if (count != root.end() && !count->is_null()) {
    // Negative numbers and floats such as 2.0 are not unsigned in nlohmann's parse, so they are
    // refused like 0.
    if (!count->is_number_unsigned() || count->get<uint64_t>() == 0 || count->get<uint64_t>() > kMaxLabels) {
      return config_error(origin, "\"num_labels\" must be an integer from 1 to " + std::to_string(kMaxLabels));
    }
    return count->get<uint64_t>();
  }
  return uint64_t{2};
}

}  // namespace

Result<BertConfig> parse_bert_config(std::string_view json_text, std::string_view origin) {
  json root;
  try {
    root = json::parse(json_text);
  } catch (const json::exception& e) {
    return config_error(origin, std::string("not valid JSON: ") + e.what());
  }
  if (!root.is_object()) return config_error(origin, "not a JSON object");

  BertConfig config;
  for (const SizeField& f : kSizeFields) {
    auto it = root.find(f.key);
    if (it == root.end() || it->is_null()) {
      if (f.required) return config_error(origin, std::string("\"") + f.key + "\" is missing");
      continue;
    }
    // Same rule as the label count: 768 is accepted, while 768.0 or -768 fail with the offending
    // value quoted.
    if (!it->is_number_unsigned() || it->get<uint64_t>() == 0 || it->get<uint64_t>() > f.max) {
      return config_error(origin, std::string("\"") + f.key + "\" must be an integer from 1 to " +
                                      std::to_string(f.max) + ", got " + describe(*it));
    }
    config.*f.field = it->get<uint64_t>();
  }
  // For example, 768 hidden and 12 heads divide evenly, giving a head size of 64; 768 and 10 are
  // refused.
  if (config.hidden_size % config.num_attention_heads != 0) {
    return config_error(origin, "\"hidden_size\" " + std::to_string(config.hidden_size) +
                                    " is not a multiple of \"num_attention_heads\" " +
                                    std::to_string(config.num_attention_heads));
  }

  if (auto eps = root.find("layer_norm_eps"); eps != root.end() && !eps->is_null()) {
    // A non-number becomes -1 so that it fails the range test; the negated form also rejects NaN
    // and infinity.
    double value = eps->is_number() ? eps->get<double>() : -1.0;
    if (!(std::isfinite(value) && value > 0.0 && value < 1.0)) {
      return config_error(origin, "\"layer_norm_eps\" must be a number between 0 and 1, got " + describe(*eps));
    }
    config.layer_norm_eps = static_cast<float>(value);
  }

  // The field is present, so the value must be exactly "gelu"; names of other activations are
  // refused.
  auto act = optional_text(root, "hidden_act", "gelu", origin);
  if (!act) return std::unexpected(act.error());
  if (*act != "gelu") {
    return config_error(origin, "\"hidden_act\" is " + describe(json(*act)) + "; only \"gelu\" (the exact erf form) is supported");
  }
  config.hidden_act = *act;

  auto model_type = optional_text(root, "model_type", "bert", origin);
  if (!model_type) return std::unexpected(model_type.error());
  if (*model_type != "bert") {
    return config_error(origin, "\"model_type\" is " + describe(json(*model_type)) + "; only \"bert\" is supported");
  }
  auto position_type = optional_text(root, "position_embedding_type", "absolute", origin);
  if (!position_type) return std::unexpected(position_type.error());
  if (*position_type != "absolute") {
    return config_error(origin, "\"position_embedding_type\" is " + describe(json(*position_type)) +
                                    "; only \"absolute\" is supported");
  }

  auto labels = label_count(root, origin);
  if (!labels) return std::unexpected(labels.error());
  config.num_labels = *labels;
  return config;
}

Result<BertConfig> load_bert_config(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload never throws, so a missing path or a directory both come back as an Io
  // error.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return bert_error(Kind::Io, path.string() + ": the configuration is not a readable file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return bert_error(Kind::Io, path.string() + ": cannot open the configuration");
  std::ostringstream text;
  text << in.rdbuf();
  // Only a hard stream error counts, so an empty file reaches the parser and is reported there as
  // invalid JSON.
  if (in.bad()) return bert_error(Kind::Io, path.string() + ": cannot read the configuration");
  return parse_bert_config(text.str(), path.string());
}

}  // namespace korvane::bert
