/*
 * Parses the JSON text of a tokenizer file into TokenizerParts, checking each member it reads. The
 * first problem becomes an error message that names the member by its path. parse_tokenizer_file
 * parses the JSON and catches library exceptions; parse_parts then reads each top-level component
 * in a fixed order and stops at the first error. Last, it checks the truncation stride against the
 * single-text special tokens. Optional components that are absent or null give their defaults: no
 * normalizer, no word splitting, no template, no added tokens, no truncation and no padding.
 */
#include "platform/tokenizer/tokenizer_file.h"

#include <exception>
#include <map>

#include "platform/tokenizer/json_fields.h"

namespace korvane::tokenizer {
namespace {

using json_fields::json;
using Error = std::unexpected<std::string>;

// The component's "type", checked against the one (or ones) this unit implements.
std::expected<std::string, std::string> component_type(const json& component, std::string_view where) {
  // A component must be an object with a string "type". The caller compares the type, so an
  // unknown one is reported by name.
  if (auto ok = json_fields::expect_object(component, where); !ok) return Error(ok.error());
  return json_fields::get_string(component, where, "type");
}

// Quotes the type in the message, as in: unsupported normalizer "NFC".
std::string unsupported(std::string_view what, std::string_view type) {
  return "unsupported " + std::string(what) + " \"" + std::string(type) + "\"";
}

std::expected<Direction, std::string> parse_direction(const json& object, std::string_view where) {
  auto text = json_fields::get_string(object, where, "direction");
  if (!text) return Error(text.error());
  // Matching is exact and case-sensitive, so "left" is refused.
  if (*text == "Left") return Direction::kLeft;
  if (*text == "Right") return Direction::kRight;
  return Error(json_fields::path(where, "direction") + " must be \"Left\" or \"Right\", not \"" + *text + "\"");
}

// Truncation's direction may be absent (files written before it existed): the right, which
// cuts the end. Present, it must be valid; null is refused as a wrong type, as any other.
std::expected<Direction, std::string> parse_optional_direction(const json& object, std::string_view where) {
  if (!object.contains("direction")) return Direction::kRight;
  return parse_direction(object, where);
}

// Once truncation is present, max_length, stride and strategy are all required. The values are
// stored only after every member has been read.
std::expected<std::optional<Truncation>, std::string> parse_truncation(const json& file) {
  const json* node = json_fields::optional_member(file, "truncation");
  if (node == nullptr) return std::nullopt;
  constexpr std::string_view where = "truncation";
  if (auto ok = json_fields::expect_object(*node, where); !ok) return Error(ok.error());
  Truncation t;
  // Any non-negative integer is taken here for max_length and stride; how the two relate is
  // checked later, by check_truncation in parse_parts.
  auto max_length = json_fields::get_unsigned(*node, where, "max_length");
  if (!max_length) return Error(max_length.error());
  auto stride = json_fields::get_unsigned(*node, where, "stride");
  if (!stride) return Error(stride.error());
  auto strategy = json_fields::get_string(*node, where, "strategy");
  if (!strategy) return Error(strategy.error());
  auto direction = parse_optional_direction(*node, where);
  if (!direction) return Error(direction.error());
  t.max_length = *max_length;
  t.stride = *stride;
  t.direction = *direction;
  // Strategy names must match exactly, such as "LongestFirst" for kLongestFirst; any other name
  // fails as unsupported.
  if (*strategy == "LongestFirst") {
    t.strategy = TruncationStrategy::kLongestFirst;
  } else if (*strategy == "OnlyFirst") {
    t.strategy = TruncationStrategy::kOnlyFirst;
  } else if (*strategy == "OnlySecond") {
    t.strategy = TruncationStrategy::kOnlySecond;
  } else {
    return Error(unsupported("truncation strategy", *strategy));
  }
  return t;
}

std::expected<std::optional<Padding>, std::string> parse_padding(const json& file) {
  const json* node = json_fields::optional_member(file, "padding");
  if (node == nullptr) return std::nullopt;
  constexpr std::string_view where = "padding";
  if (auto ok = json_fields::expect_object(*node, where); !ok) return Error(ok.error());
  Padding p;
  auto strategy = json_fields::member(*node, where, "strategy");
  if (!strategy) return Error(strategy.error());
  const json& s = **strategy;
  // strategy is either the string "BatchLongest", which leaves length unset, or an object whose
  // one member "Fixed" gives the length: {"Fixed": 128} sets length 128.
  if (s.is_string() && s.get<std::string>() == "BatchLongest") {
    p.length = std::nullopt;
  } else if (s.is_object() && s.size() == 1 && s.contains("Fixed")) {
    auto length = json_fields::as_unsigned(s["Fixed"], "padding.\"strategy\".\"Fixed\"");
    if (!length) return Error(length.error());
    p.length = *length;
  } else {
    return Error("padding.\"strategy\" must be \"BatchLongest\" or {\"Fixed\": length}");
  }
  // Unlike truncation, padding requires its direction.
  auto direction = parse_direction(*node, where);
  if (!direction) return Error(direction.error());
  p.direction = *direction;
  // pad_to_multiple_of may be absent or null, which leaves 0 and so no rounding up.
  if (const json* multiple = json_fields::optional_member(*node, "pad_to_multiple_of")) {
    auto m = json_fields::as_unsigned(*multiple, "padding.\"pad_to_multiple_of\"");
    if (!m) return Error(m.error());
    p.pad_to_multiple_of = *m;
  }
  // pad_id and pad_type_id must fit a token id, and pad_token must be a string, even though
  // padding itself writes only pad_id.
  auto pad_id = json_fields::get_id(*node, where, "pad_id");
  if (!pad_id) return Error(pad_id.error());
  auto pad_type_id = json_fields::get_id(*node, where, "pad_type_id");
  if (!pad_type_id) return Error(pad_type_id.error());
  auto pad_token = json_fields::get_string(*node, where, "pad_token");
  if (!pad_token) return Error(pad_token.error());
  p.pad_id = *pad_id;
  p.pad_type_id = *pad_type_id;
  p.pad_token = std::move(*pad_token);
  return p;
}

std::expected<std::vector<AddedToken>, std::string> parse_added_tokens(const json& file) {
  std::vector<AddedToken> tokens;
  const json* list = json_fields::optional_member(file, "added_tokens");
  if (list == nullptr) return tokens;
  // Absent or null means no added tokens; any other value must be an array.
  if (!list->is_array()) return Error("\"added_tokens\" must be an array");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& item = (*list)[i];
    // Messages name the item by its index, such as: "added_tokens[3"]."content" is missing.
    const std::string where = "added_tokens[" + std::to_string(i) + "]";
    if (auto ok = json_fields::expect_object(item, where); !ok) return Error(ok.error());
    AddedToken t;
    auto content = json_fields::get_string(item, where, "content");
    if (!content) return Error(content.error());
    // The file's id is required and must fit a token id, yet from_json replaces it with the id
    // that assign_added_ids derives.
    auto id = json_fields::get_id(item, where, "id");
    if (!id) return Error(id.error());
    t.content = std::move(*content);
    t.id = *id;
    // Missing flags default to false. All four are read before any error is reported, and the
    // first failure in the order special, single_word, lstrip, rstrip is returned.
    auto special = json_fields::get_bool_or(item, where, "special", false);
    auto single_word = json_fields::get_bool_or(item, where, "single_word", false);
    auto lstrip = json_fields::get_bool_or(item, where, "lstrip", false);
    auto rstrip = json_fields::get_bool_or(item, where, "rstrip", false);
    if (!special || !single_word || !lstrip || !rstrip) {
      return Error(!special ? special.error() : !single_word ? single_word.error()
                                            : !lstrip     ? lstrip.error()
                                                          : rstrip.error());
    }
    // normalized defaults to the opposite of special, so special tokens default to unnormalized
    // and others to normalized.
    auto normalized = json_fields::get_bool_or(item, where, "normalized", !*special);
    if (!normalized) return Error(normalized.error());
    t.special = *special;
    t.single_word = *single_word;
    t.lstrip = *lstrip;
    t.rstrip = *rstrip;
    t.normalized = *normalized;
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// clean_text, handle_chinese_chars and lowercase are required; only strip_accents may be missing.
std::expected<std::optional<BertNormalizerOptions>, std::string> parse_normalizer(const json& file) {
  const json* node = json_fields::optional_member(file, "normalizer");
  if (node == nullptr) return std::nullopt;
  constexpr std::string_view where = "normalizer";
  auto type = component_type(*node, where);
  if (!type) return Error(type.error());
  if (*type != "BertNormalizer") return Error(unsupported("normalizer", *type));
  BertNormalizerOptions options;
  auto clean_text = json_fields::get_bool(*node, where, "clean_text");
  if (!clean_text) return Error(clean_text.error());
  auto chinese = json_fields::get_bool(*node, where, "handle_chinese_chars");
  if (!chinese) return Error(chinese.error());
  auto lowercase = json_fields::get_bool(*node, where, "lowercase");
  if (!lowercase) return Error(lowercase.error());
  options.clean_text = *clean_text;
  options.handle_chinese_chars = *chinese;
  options.lowercase = *lowercase;
  // strip_accents: absent or null follows lowercase.
  options.strip_accents = *lowercase;
  if (const json* strip = json_fields::optional_member(*node, "strip_accents")) {
    auto value = json_fields::as_bool(*strip, "normalizer.\"strip_accents\"");
    if (!value) return Error(value.error());
    options.strip_accents = *value;
  }
  return options;
}

// Returns whether text is split into words: true only for a BertPreTokenizer, and false when the
// member is absent or null.
std::expected<bool, std::string> parse_pre_tokenizer(const json& file) {
  const json* node = json_fields::optional_member(file, "pre_tokenizer");
  if (node == nullptr) return false;
  auto type = component_type(*node, "pre_tokenizer");
  if (!type) return Error(type.error());
  if (*type != "BertPreTokenizer") return Error(unsupported("pre-tokenizer", *type));
  return true;
}

// The model is the one required component; it is looked up under an empty parent path, so messages
// name it as "model".
std::expected<std::unique_ptr<WordPiece>, std::string> parse_model(const json& file) {
  auto node = json_fields::member(file, "", "model");
  if (!node) return Error(node.error());
  constexpr std::string_view where = "model";
  auto type = component_type(**node, where);
  if (!type) return Error(type.error());
  if (*type != "WordPiece") return Error(unsupported("model", *type));
  const json& model = **node;
  WordPieceOptions options;
  auto unk = json_fields::get_string(model, where, "unk_token");
  if (!unk) return Error(unk.error());
  auto prefix = json_fields::get_string(model, where, "continuing_subword_prefix");
  if (!prefix) return Error(prefix.error());
  auto max_chars = json_fields::get_unsigned(model, where, "max_input_chars_per_word");
  if (!max_chars) return Error(max_chars.error());
  options.unk_token = std::move(*unk);
  options.continuing_subword_prefix = std::move(*prefix);
  options.max_input_chars_per_word = *max_chars;

  auto vocab_node = json_fields::member(model, where, "vocab");
  if (!vocab_node) return Error(vocab_node.error());
  // vocab must be an object mapping token text to id, and each id must fit a token id.
  if (auto ok = json_fields::expect_object(**vocab_node, "model.\"vocab\""); !ok) return Error(ok.error());
  Vocabulary vocab;
  vocab.reserve((*vocab_node)->size());
  for (const auto& [token, id_value] : (*vocab_node)->items()) {
    auto id = json_fields::as_id(id_value, "the id of vocabulary token \"" + token + "\"");
    if (!id) return Error(id.error());
    vocab.insert_or_assign(token, *id);
  }
  // WordPiece::create may still refuse the vocabulary and options; its message gets the prefix
  // "model: ".
  auto wordpiece = WordPiece::create(std::move(vocab), std::move(options));
  if (!wordpiece) return Error("model: " + wordpiece.error());
  return std::make_unique<WordPiece>(std::move(*wordpiece));
}

// Each template item is an object with one member whose key chooses the kind, as in
// {"SpecialToken": {"id": "[CLS]", "type_id": 0}} or {"Sequence": {"id": "A", "type_id": 0}}.
std::expected<TemplatePiece, std::string> parse_template_piece(
    const json& item, const std::string& where, bool allow_second,
    const std::map<std::string, std::vector<int32_t>, std::less<>>& specials) {
  if (!item.is_object() || item.size() != 1) {
    return Error(where + " must be an object with one member, \"Sequence\" or \"SpecialToken\"");
  }
  const auto first = item.begin();
  const std::string kind = first.key();
  const json& body = first.value();
  if (kind != "Sequence" && kind != "SpecialToken") return Error(unsupported("template piece", kind));
  const std::string body_where = where + ".\"" + kind + "\"";
  if (auto ok = json_fields::expect_object(body, body_where); !ok) return Error(ok.error());
  auto id = json_fields::get_string(body, body_where, "id");
  if (!id) return Error(id.error());
  auto type_id = json_fields::get_id(body, body_where, "type_id");
  if (!type_id) return Error(type_id.error());
  TemplatePiece piece;
  piece.type_id = *type_id;
  if (kind == "Sequence") {
    if (*id == "A") {
      piece.kind = TemplatePiece::Kind::kFirstText;
    } else if (*id == "B" && allow_second) {
      piece.kind = TemplatePiece::Kind::kSecondText;
    } else {
      return Error(body_where + " names sequence \"" + *id + "\"; the template allows " +
                   (allow_second ? "\"A\" and \"B\"" : "only \"A\""));
    }
  } else {
    const auto found = specials.find(*id);
    if (found == specials.end()) return Error(body_where + " names undefined special token \"" + *id + "\"");
    piece.kind = TemplatePiece::Kind::kSpecial;
    // A special token may have several ids; all of them are copied into the piece.
    piece.ids = found->second;
  }
  return piece;
}

std::expected<std::vector<TemplatePiece>, std::string> parse_template(
    const json& node, std::string_view key, bool allow_second,
    const std::map<std::string, std::vector<int32_t>, std::less<>>& specials) {
  // Items are named in messages by index under this path, as in: post_processor."pair"[2] must be
  // an object with one member.
  const std::string where = "post_processor.\"" + std::string(key) + "\"";
  auto list = json_fields::member(node, "post_processor", key);
  if (!list) return Error(list.error());
  if (!(*list)->is_array()) return Error(where + " must be an array");
  std::vector<TemplatePiece> pieces;
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    auto piece = parse_template_piece((**list)[i], where + "[" + std::to_string(i) + "]", allow_second, specials);
    if (!piece) return Error(piece.error());
    pieces.push_back(std::move(*piece));
  }
  return pieces;
}

// The special_tokens table maps each name to its ids and is read first, because both templates
// resolve their SpecialToken pieces against it. The single template forbids "B", while the pair
// template allows it.
std::expected<PostProcessor, std::string> parse_template_processing(const json& node) {
  constexpr std::string_view where = "post_processor";
  auto table = json_fields::member(node, where, "special_tokens");
  if (!table) return Error(table.error());
  if (auto ok = json_fields::expect_object(**table, "post_processor.\"special_tokens\""); !ok) {
    return Error(ok.error());
  }
  std::map<std::string, std::vector<int32_t>, std::less<>> specials;
  for (const auto& [name, entry] : (*table)->items()) {
    const std::string entry_where = "post_processor.\"special_tokens\".\"" + name + "\"";
    if (auto ok = json_fields::expect_object(entry, entry_where); !ok) return Error(ok.error());
    auto ids = json_fields::member(entry, entry_where, "ids");
    if (!ids) return Error(ids.error());
    if (!(*ids)->is_array()) return Error(entry_where + ".\"ids\" must be an array");
    std::vector<int32_t> values;
    // An empty ids array is accepted, giving a special token that adds no ids and counts 0 in
    // special_token_count.
    for (const json& v : **ids) {
      auto id = json_fields::as_id(v, entry_where + ".\"ids\"[]");
      if (!id) return Error(id.error());
      values.push_back(*id);
    }
    specials.emplace(name, std::move(values));
  }
  auto single = parse_template(node, "single", false, specials);
  if (!single) return Error(single.error());
  auto pair = parse_template(node, "pair", true, specials);
  if (!pair) return Error(pair.error());
  return PostProcessor(std::move(*single), std::move(*pair));
}

// BertProcessing is the template "[CLS] $A [SEP]" / "[CLS] $A [SEP] $B:1 [SEP]:1".
std::expected<PostProcessor, std::string> parse_bert_processing(const json& node) {
  // Each of cls and sep must be a two-element array [token, id]; the token must be a string, but
  // only the id is kept.
  auto token = [&](std::string_view key) -> std::expected<int32_t, std::string> {
    auto value = json_fields::member(node, "post_processor", key);
    if (!value) return Error(value.error());
    const json& pair = **value;
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
      return Error(json_fields::path("post_processor", key) + " must be [token, id]");
    }
    return json_fields::as_id(pair[1], json_fields::path("post_processor", key) + "[1]");
  };
  auto cls = token("cls");
  if (!cls) return Error(cls.error());
  auto sep = token("sep");
  if (!sep) return Error(sep.error());
  using Kind = TemplatePiece::Kind;
  const TemplatePiece c{Kind::kSpecial, {*cls}, 0};
  const TemplatePiece s0{Kind::kSpecial, {*sep}, 0};
  const TemplatePiece s1{Kind::kSpecial, {*sep}, 1};
  const TemplatePiece a{Kind::kFirstText, {}, 0};
  const TemplatePiece b{Kind::kSecondText, {}, 1};
  // With cls id 7 and sep id 8, a single text of ids x y gives 7 x y 8 with type ids 0 0 0 0. A
  // pair adds the second text's ids and 8, all with type id 1.
  return PostProcessor({c, a, s0}, {c, a, s0, b, s1});
}

std::expected<PostProcessor, std::string> parse_post_processor(const json& file) {
  const json* node = json_fields::optional_member(file, "post_processor");
  // With no post-processor, the default PostProcessor adds no special tokens.
  if (node == nullptr) return PostProcessor();
  auto type = component_type(*node, "post_processor");
  if (!type) return Error(type.error());
  if (*type == "TemplateProcessing") return parse_template_processing(*node);
  if (*type == "BertProcessing") return parse_bert_processing(*node);
  return Error(unsupported("post-processor", *type));
}

std::expected<TokenizerParts, std::string> parse_parts(const json& file) {
  if (!file.is_object()) return Error("the tokenizer file must hold a JSON object");
  // version is optional, but when present it must be exactly the string "1.0"; any other value is
  // quoted in the error as JSON text.
  if (const json* version = json_fields::optional_member(file, "version")) {
    if (!version->is_string() || version->get<std::string>() != "1.0") {
      return Error("unsupported tokenizer file version " + version->dump());
    }
  }
  // The decoder is not read: this tokenizer only encodes, so whatever decoder the file names
  // (or none) is accepted and ignored.
  TokenizerParts parts;
  // The components are read in a fixed order: model, normalizer, pre-tokenizer, post-processor,
  // added tokens, truncation, padding. When a file has several faults, the message names the first
  // of these.
  auto model = parse_model(file);
  if (!model) return Error(model.error());
  parts.model = std::move(*model);
  auto normalizer = parse_normalizer(file);
  if (!normalizer) return Error(normalizer.error());
  parts.normalizer = *normalizer;
  auto split = parse_pre_tokenizer(file);
  if (!split) return Error(split.error());
  parts.split_words = *split;
  auto post = parse_post_processor(file);
  if (!post) return Error(post.error());
  parts.post_processor = std::move(*post);
  auto added = parse_added_tokens(file);
  if (!added) return Error(added.error());
  parts.added_tokens = std::move(*added);
  auto truncation = parse_truncation(file);
  if (!truncation) return Error(truncation.error());
  parts.truncation = *truncation;
  auto padding = parse_padding(file);
  if (!padding) return Error(padding.error());
  parts.padding = std::move(*padding);
  // The stride check needs the post-processor's special count, so it runs after both are parsed.
  // It uses the single-text count, as Tokenizer::with_truncation does.
  if (parts.truncation) {
    auto ok = check_truncation(*parts.truncation, parts.post_processor.special_token_count(false));
    if (!ok) return Error(ok.error());
  }
  return parts;
}

}  // namespace

std::expected<TokenizerParts, std::string> parse_tokenizer_file(std::string_view json_text) {
  try {
    // The whole text is parsed before any member is read.
    json file = json::parse(json_text.begin(), json_text.end());
    return parse_parts(file);
  } catch (const json::parse_error& e) {
    return Error(std::string("malformed JSON: ") + e.what());
  } catch (const std::exception& e) {  // an allocation failure or a JSON library fault
    return Error(std::string("cannot read the tokenizer file: ") + e.what());
  }
}

std::expected<void, std::string> check_truncation(const Truncation& truncation, std::size_t special_tokens) {
  // room is what is left for text after the special tokens, floored at 0. With max_length 512 and
  // 2 specials room is 510, so stride 510 fails and 509 passes. Stride 0 always passes, even when
  // room is 0.
  const std::size_t room = truncation.max_length > special_tokens ? truncation.max_length - special_tokens : 0;
  if (truncation.stride > 0 && truncation.stride >= room) {
    return Error("truncation stride " + std::to_string(truncation.stride) + " must be less than " +
                 std::to_string(room) + ", the maximum length " + std::to_string(truncation.max_length) +
                 " less " + std::to_string(special_tokens) + " special tokens");
  }
  return {};
}

}  // namespace korvane::tokenizer
