// Added tokens: texts (special tokens such as "[CLS]" and any extra tokens of the file) that are cut
// out of the input whole, before the normalizer and the model see it, and map straight to their id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::tokenizer {

struct AddedToken {
  std::string content;
  int32_t id = 0;
  bool single_word = false;  // match only where no word character touches it on either side
  bool lstrip = false;       // the match swallows the white space before it
  bool rstrip = false;       // the match swallows the white space after it
  bool normalized = true;    // matched in the normalized text, not in the raw input
  bool special = false;
};

// A run of input: an added token (id set) or text for the normalizer and the model.
struct TextPiece {
  std::size_t begin = 0;  // code point offsets into the text that was split
  std::size_t end = 0;
  std::optional<int32_t> id;
};

class AddedVocabulary {
 public:
  AddedVocabulary() = default;
  // `normalize` turns the contents of normalized tokens into the form they are matched in.
  AddedVocabulary(std::vector<AddedToken> tokens, const std::function<void(std::u32string&)>& normalize);

  // Splits raw input at the tokens that are not normalized.
  void split_raw(std::u32string_view text, std::vector<TextPiece>& pieces) const;
  // Splits normalized text at the normalized tokens.
  void split_normalized(std::u32string_view text, std::vector<TextPiece>& pieces) const;

  std::optional<int32_t> token_to_id(std::string_view token) const;
  const std::string* id_to_token(int32_t id) const;
  const std::vector<AddedToken>& tokens() const { return tokens_; }

 private:
  // Patterns of one kind (raw or normalized), with an index by first character.
  struct Matcher {
    std::vector<std::u32string> patterns;
    std::vector<std::size_t> token_of;  // pattern -> index in tokens_
    std::unordered_map<char32_t, std::vector<std::size_t>> by_first;  // longest pattern first
    void add(std::u32string pattern, std::size_t token);
    void finish();
  };

  void split(const Matcher& matcher, std::u32string_view text, std::vector<TextPiece>& pieces) const;

  std::vector<AddedToken> tokens_;
  Matcher raw_;
  Matcher normalized_;
};

}  // namespace korvane::tokenizer
