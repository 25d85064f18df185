/*
 * Greedy longest-match-first subword splitting over a hash vocabulary. create checks that the
 * unknown token is present, keeps its id, builds an id-to-text index of pointers into the
 * vocabulary's keys, and measures the longest token in bytes. tokenize uses that length to limit
 * how long each candidate piece can be.
 */
#include "platform/tokenizer/word_piece.h"

#include <algorithm>

namespace korvane::tokenizer {
namespace {

// A UTF-8 continuation byte has the form 10xxxxxx, so masking the top two bits finds the bytes
// that never start a character.
bool is_continuation_byte(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

// Counts only the bytes that start a character, so for valid UTF-8 the two-byte "é" counts as 1
// and the word limit is in characters.
std::size_t count_chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char b) { return !is_continuation_byte(b); }));
}

}  // namespace

std::expected<WordPiece, std::string> WordPiece::create(Vocabulary vocab, WordPieceOptions options) {
  WordPiece model;
  model.vocab_ = std::move(vocab);
  model.options_ = std::move(options);
  const auto unk = model.vocab_.find(model.options_.unk_token);
  if (unk == model.vocab_.end()) {
    return std::unexpected("the unknown token \"" + model.options_.unk_token + "\" is not in the vocabulary");
  }
  model.unk_id_ = unk->second;
  model.tokens_.reserve(model.vocab_.size());
  for (const auto& [token, id] : model.vocab_) {
    // try_emplace keeps the first token seen for an id, so when tokens share an id, id_to_token
    // returns whichever one the map's iteration reached first.
    model.tokens_.try_emplace(id, &token);
    model.longest_token_ = std::max(model.longest_token_, token.size());
  }
  return model;
}

void WordPiece::tokenize(std::string_view word, std::vector<int32_t>& ids) const {
  if (count_chars(word) > options_.max_input_chars_per_word) {
    ids.push_back(unk_id_);
    return;
  }
  const std::string& prefix = options_.continuing_subword_prefix;
  // Marks where this word's ids begin, so a failed split removes only its own pieces and leaves
  // earlier words' ids intact.
  const std::size_t first = ids.size();
  std::string candidate;
  std::size_t start = 0;
  while (start < word.size()) {
    // Later pieces carry the prefix, so their text may be at most longest_token_ minus the prefix
    // length; a prefix as long as every token gives zero and the word becomes unknown.
    const std::size_t budget = start == 0 ? longest_token_
                               : longest_token_ > prefix.size() ? longest_token_ - prefix.size()
                                                                : 0;
    std::size_t end = std::min(word.size(), start + budget);
    while (end < word.size() && end > start && is_continuation_byte(word[end])) --end;  // char boundary
    bool found = false;
    // With longest_token_ 6, prefix "##" and tokens "play" and "##ing", "playing" tries "playin"
    // and "playi", matches "play", then from byte 4 with budget 4 matches "##ing".
    while (end > start) {
      std::string_view piece = word.substr(start, end - start);
      Vocabulary::const_iterator it;
      if (start == 0) {
        it = vocab_.find(piece);
      } else {
        candidate.assign(prefix);
        candidate.append(piece);
        it = vocab_.find(std::string_view(candidate));
      }
      if (it != vocab_.end()) {
        ids.push_back(it->second);
        found = true;
        break;
      }
      --end;
      while (end > start && is_continuation_byte(word[end])) --end;
    }
    // A position where no piece matches replaces all of this word's pieces with a single unknown
    // id.
    if (!found) {
      ids.resize(first);
      ids.push_back(unk_id_);
      return;
    }
    start = end;
  }
}

std::optional<int32_t> WordPiece::token_to_id(std::string_view token) const {
  const auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

const std::string* WordPiece::id_to_token(int32_t id) const {
  const auto it = tokens_.find(id);
  return it == tokens_.end() ? nullptr : it->second;
}

}  // namespace korvane::tokenizer
