/*
 * Cuts added tokens out of code-point text. The constructor files each token's pattern under the
 * raw or the normalized matcher, whose finish orders each first-character list longest first;
 * split walks the text trying the patterns listed under each character and appends plain and token
 * pieces. Lookups scan the token list itself.
 */
#include "platform/tokenizer/added_vocabulary.h"

#include <algorithm>

#include "platform/tokenizer/unicode_text.h"

namespace korvane::tokenizer {

void AddedVocabulary::Matcher::add(std::u32string pattern, std::size_t token) {
  if (pattern.empty()) return;  // an empty pattern would match everywhere and nothing
  by_first[pattern.front()].push_back(patterns.size());
  patterns.push_back(std::move(pattern));
  token_of.push_back(token);
}

void AddedVocabulary::Matcher::finish() {
  for (auto& [first, list] : by_first) {
    // Stable, so equally long patterns keep token order and the earlier token is found first.
    std::stable_sort(list.begin(), list.end(),
                     [&](std::size_t a, std::size_t b) { return patterns[a].size() > patterns[b].size(); });
  }
}

AddedVocabulary::AddedVocabulary(std::vector<AddedToken> tokens,
                                 const std::function<void(std::u32string&)>& normalize)
    : tokens_(std::move(tokens)) {
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    std::u32string pattern = unicode::decode_utf8(tokens_[i].content);
    if (tokens_[i].normalized) {
      // Without a normalize function a normalized token is matched as written.
      if (normalize) normalize(pattern);
      normalized_.add(std::move(pattern), i);
    } else {
      raw_.add(std::move(pattern), i);
    }
  }
  // Both lists are sorted once here, before any split relies on longest first.
  raw_.finish();
  normalized_.finish();
}

void AddedVocabulary::split_raw(std::u32string_view text, std::vector<TextPiece>& pieces) const {
  split(raw_, text, pieces);
}

void AddedVocabulary::split_normalized(std::u32string_view text, std::vector<TextPiece>& pieces) const {
  split(normalized_, text, pieces);
}

// Leftmost-longest, non-overlapping matches; the search resumes after each match as found,
// whether it is kept or refused by the single-word rule and whatever white space it swallows.
void AddedVocabulary::split(const Matcher& matcher, std::u32string_view text, std::vector<TextPiece>& pieces) const {
  std::size_t piece_start = 0;
  std::size_t pos = 0;
  // With no patterns the whole text, if any, stays one plain piece.
  while (pos < text.size() && !matcher.patterns.empty()) {
    const auto candidates = matcher.by_first.find(text[pos]);
    std::optional<std::size_t> hit;
    if (candidates != matcher.by_first.end()) {
      for (std::size_t p : candidates->second) {
        if (text.substr(pos).starts_with(matcher.patterns[p])) {
          hit = p;
          break;
        }
      }
    }
    if (!hit) {
      ++pos;
      continue;
    }
    const AddedToken& token = tokens_[matcher.token_of[*hit]];
    std::size_t start = pos;
    std::size_t stop = pos + matcher.patterns[*hit].size();
    // pos passes the match before the rules below, so a refused single-word match becomes plain
    // text.
    pos = stop;
    if (token.single_word) {
      const bool free_left = start == 0 || !unicode::is_word_char(text[start - 1]);
      const bool free_right = stop == text.size() || !unicode::is_word_char(text[stop]);
      if (!free_left || !free_right) continue;
    }
    if (token.lstrip) {
      std::size_t s = start;
      while (s > 0 && unicode::is_whitespace(text[s - 1])) --s;
      // The clamp keeps swallowed white space from reaching into the previous token's piece.
      start = std::max(s, piece_start);
    }
    if (token.rstrip) {
      while (stop < text.size() && unicode::is_whitespace(text[stop])) ++stop;
    }
    // "a [X]b" with [X] lstrip gives plain 0 to 1, token 1 to 5, then plain 5 to 6.
    if (piece_start < start) pieces.push_back({piece_start, start, std::nullopt});
    pieces.push_back({start, stop, token.id});
    piece_start = stop;
  }
  if (piece_start < text.size()) pieces.push_back({piece_start, text.size(), std::nullopt});
}

// Compares the content as stored, before normalizing; the first token with it wins.
std::optional<int32_t> AddedVocabulary::token_to_id(std::string_view token) const {
  for (const AddedToken& t : tokens_) {
    if (t.content == token) return t.id;
  }
  return std::nullopt;
}

// Likewise the first token with the id wins; the pointer refers into tokens_.
const std::string* AddedVocabulary::id_to_token(int32_t id) const {
  for (const AddedToken& t : tokens_) {
    if (t.id == id) return &t.content;
  }
  return nullptr;
}

}  // namespace korvane::tokenizer
