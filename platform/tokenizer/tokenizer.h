// The text tokenizer of the embedding and reranking models: reads a tokenizer.json description and
// turns text into the token ids, type ids and attention mask an encoder model takes.
//
// Supported components (anything else the file names is refused at load, naming it):
//   normalizer      BertNormalizer (or none)
//   pre_tokenizer   BertPreTokenizer (or none)
//   model           WordPiece
//   post_processor  TemplateProcessing, BertProcessing (or none)
//   added_tokens    all options (single_word, lstrip, rstrip, normalized); a token's id is its
//                   vocabulary id, or else the next id after the vocabulary and the added tokens
//                   before it: the file's "id" member only records that
//   truncation, padding: all options of the file; callers may replace them.
// The decoder is ignored: nothing here turns ids back into text.
//
// Input text is UTF-8. Invalid UTF-8 does not fail: each maximal ill-formed byte sequence reads as
// U+FFFD, which the BERT normalizer's clean-up then drops.
//
// A Tokenizer is immutable once built: every method is const and it may be used from many threads
// at once. Copies are cheap and share the vocabulary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tokenizer/encoding.h"

namespace korvane::tokenizer {

using TextPair = std::pair<std::string_view, std::string_view>;

class Tokenizer {
 public:
  // Loads a tokenizer.json file. Errors name the file and what is wrong with it.
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);
  // Builds a tokenizer from the JSON text of such a file.
  static std::expected<Tokenizer, std::string> from_json(std::string_view json_text);

  // A copy with other truncation settings (nullopt: no truncation). Fails when the stride is not
  // below the maximum length less the special tokens of a single text.
  std::expected<Tokenizer, std::string> with_truncation(std::optional<Truncation> truncation) const;
  // A copy with other padding settings (nullopt: no padding).
  Tokenizer with_padding(std::optional<Padding> padding) const;

  const std::optional<Truncation>& truncation() const { return truncation_; }
  const std::optional<Padding>& padding() const { return padding_; }

  // Encodes one text, or a pair of texts (such as a query and a passage), adding the special
  // tokens of the post-processor unless `add_special_tokens` is false; then truncates and pads as
  // set. Fails only when the truncation settings cannot be honoured for this input.
  std::expected<Encoding, std::string> encode(std::string_view text, bool add_special_tokens = true) const;
  std::expected<Encoding, std::string> encode_pair(std::string_view first, std::string_view second,
                                                   bool add_special_tokens = true) const;

  // Encodes many inputs; with padding set, all are padded together (to the longest of the batch
  // or to the fixed length). The first failure fails the whole batch.
  std::expected<std::vector<Encoding>, std::string> encode_batch(std::span<const std::string_view> texts,
                                                                 bool add_special_tokens = true) const;
  std::expected<std::vector<Encoding>, std::string> encode_batch(std::span<const std::string> texts,
                                                                 bool add_special_tokens = true) const;
  std::expected<std::vector<Encoding>, std::string> encode_pair_batch(std::span<const TextPair> pairs,
                                                                      bool add_special_tokens = true) const;

  // Looks up a token (added tokens first, then the model's vocabulary).
  std::optional<int32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(int32_t id) const;
  // The number of distinct tokens: the model's vocabulary and the added tokens.
  std::size_t vocab_size() const;

 private:
  struct Core;  // the immutable, shared part (components and vocabulary)

  explicit Tokenizer(std::shared_ptr<const Core> core) : core_(std::move(core)) {}

  std::expected<Encoding, std::string> encode_input(std::string_view first, const std::string_view* second,
                                                    bool add_special_tokens) const;
  std::expected<std::vector<Encoding>, std::string> finish_batch(std::vector<Encoding> encodings) const;

  std::shared_ptr<const Core> core_;
  std::optional<Truncation> truncation_;
  std::optional<Padding> padding_;
};

}  // namespace korvane::tokenizer
