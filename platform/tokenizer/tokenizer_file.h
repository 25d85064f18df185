// Reads a tokenizer.json description into the parts the tokenizer is built from. Every component
// the file names must be one this unit implements; anything else is refused with its name.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tokenizer/added_vocabulary.h"
#include "platform/tokenizer/bert_normalizer.h"
#include "platform/tokenizer/encoding.h"
#include "platform/tokenizer/post_processor.h"
#include "platform/tokenizer/word_piece.h"

namespace korvane::tokenizer {

struct TokenizerParts {
  std::vector<AddedToken> added_tokens;
  std::optional<BertNormalizerOptions> normalizer;  // none: text is used as it is
  bool split_words = false;                         // the BERT pre-tokenizer; without it a text is one word
  std::unique_ptr<WordPiece> model;
  PostProcessor post_processor;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
};

// Parses the JSON text of a tokenizer file. Never throws.
std::expected<TokenizerParts, std::string> parse_tokenizer_file(std::string_view json_text);

// Checks truncation settings against the special tokens a single text gets: the stride must stay
// below what is left for the text.
std::expected<void, std::string> check_truncation(const Truncation& truncation, std::size_t special_tokens);

}  // namespace korvane::tokenizer
