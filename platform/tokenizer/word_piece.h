// WordPiece: splits a word into the longest vocabulary pieces from its start, later pieces
// spelled with the continuing-subword prefix; a word that cannot be split, or that is longer than
// the word limit, becomes the unknown token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::tokenizer {

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Token text to id, looked up with string views.
using Vocabulary = std::unordered_map<std::string, int32_t, TransparentHash, std::equal_to<>>;

struct WordPieceOptions {
  std::string unk_token = "[UNK]";
  std::string continuing_subword_prefix = "##";
  std::size_t max_input_chars_per_word = 100;
};

class WordPiece {
 public:
  // Fails when the unknown token is not in the vocabulary.
  static std::expected<WordPiece, std::string> create(Vocabulary vocab, WordPieceOptions options);

  // Move-only: the id index points into the vocabulary's own nodes.
  WordPiece(WordPiece&&) = default;
  WordPiece& operator=(WordPiece&&) = default;
  WordPiece(const WordPiece&) = delete;
  WordPiece& operator=(const WordPiece&) = delete;

  // Appends the ids of `word` (UTF-8, not empty) to `ids`.
  void tokenize(std::string_view word, std::vector<int32_t>& ids) const;

  std::optional<int32_t> token_to_id(std::string_view token) const;
  const std::string* id_to_token(int32_t id) const;
  std::size_t size() const { return vocab_.size(); }

 private:
  WordPiece() = default;

  Vocabulary vocab_;
  std::unordered_map<int32_t, const std::string*> tokens_;  // points into vocab_'s keys
  WordPieceOptions options_;
  int32_t unk_id_ = 0;
  std::size_t longest_token_ = 0;  // bytes; no longer text can match
};

}  // namespace korvane::tokenizer
