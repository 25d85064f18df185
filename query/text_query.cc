#include "query/text_query.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>

#include "platform/tokenizer/unicode_text.h"
#include "query/alphanumeric_table.h"

namespace korvane::query {

namespace {

namespace uni = korvane::tokenizer::unicode;

constexpr std::array<std::string_view, 51> kStopWords = {
    "the",  "and",  "for",  "are",  "was",   "were",  "what",  "when", "where", "who",  "whom",
    "which", "how", "why",  "did",  "does",  "do",    "is",    "of",   "to",    "in",   "on",
    "at",   "by",   "an",   "a",    "it",    "its",   "this",  "that", "these", "those", "with",
    "from", "as",   "be",   "or",   "if",    "about", "into",  "over", "than",  "then", "they",
    "them", "their", "you", "your", "we",    "our",   "i"};

constexpr size_t kMinTokenBytes = 3;
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

bool in_ranges(std::span<const AlnumRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t value, const AlnumRange& r) { return value < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return in_ranges(alphanumeric_ranges(), c);
}

bool is_cased(char32_t c) { return in_ranges(cased_ranges(), c); }
bool is_case_ignorable(char32_t c) { return in_ranges(case_ignorable_ranges(), c); }

// The Final_Sigma condition: a cased letter before (skipping case-ignorables), none after.
bool is_final_sigma(const std::u32string& chars, size_t at) {
  bool cased_before = false;
  for (size_t i = at; i > 0; --i) {
    const char32_t c = chars[i - 1];
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  for (size_t i = at + 1; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (is_case_ignorable(c)) continue;
    return !is_cased(c);
  }
  return true;
}

std::u32string lowercase(const std::u32string& chars) {
  std::u32string out;
  out.reserve(chars.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == kCapitalSigma) {
      out.push_back(is_final_sigma(chars, i) ? kFinalSigma : kSmallSigma);
    } else {
      uni::append_lowercase(out, c);
    }
  }
  return out;
}

bool is_stop_word(std::string_view piece) {
  return std::find(kStopWords.begin(), kStopWords.end(), piece) != kStopWords.end();
}

// The Latin letter blocks whose accented letters the full-text index's tokenizer reads
// without their diacritics (Latin-1 Supplement, Latin Extended-A and -B, Latin Extended
// Additional).
bool in_latin_blocks(char32_t c) { return (c >= 0xC0 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF); }

// Appends `c` as the full-text index reads it: a Latin letter without its diacritics ("é"
// as "e"); any other character unchanged.
void append_index_reading(std::string& out, char32_t c) {
  if (!in_latin_blocks(c)) {
    uni::append_utf8(out, c);
    return;
  }
  std::u32string parts(1, c);
  uni::to_nfd(parts);
  for (char32_t part : parts) {
    if (!uni::is_nonspacing_mark(part)) uni::append_utf8(out, part);
  }
}

// The words taken so far, in order, with the set of their index readings for the repeat
// test: spellings the index reads alike ("café", "cafe") are one word, the first taken.
// Each repeat would cost FTS5 work for every row holding the word, squared in their number.
struct TakenWords {
  std::vector<std::string> order;
  std::unordered_set<std::string> seen;
};

void take_piece(std::string& piece, std::string& reading, TakenWords& taken) {
  if (piece.size() >= kMinTokenBytes && !is_stop_word(piece) && taken.seen.insert(reading).second) {
    taken.order.push_back(piece);
  }
  piece.clear();
  reading.clear();
}

void append_quoted(std::string& out, std::string_view phrase) {
  out.push_back('"');
  for (char c : phrase) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
}

// What FTS5 reads a fallback piece as: its letter and digit runs, lowercased, Latin
// letters without diacritics, joined by single spaces. Punctuation only separates tokens
// there, so "a", "A", "a!" and "á" are one phrase to FTS5, and "?!" is the empty one.
std::string fts_reading(const std::u32string& piece) {
  std::string key;
  bool in_run = false;
  for (char32_t c : lowercase(piece)) {
    if (is_alphanumeric(c)) {
      if (!in_run && !key.empty()) key.push_back(' ');
      in_run = true;
      append_index_reading(key, c);
    } else if (!uni::is_nonspacing_mark(c)) {
      in_run = false;
    }
  }
  return key;
}

// The caller's text split at Unicode white space, each piece quoted, once per phrase FTS5
// reads it as (the first spelling is kept): a phrase repeated N times costs FTS5 N squared
// per matching row. Ill-formed bytes are replaced by U+FFFD so the expression is always
// well-formed UTF-8.
std::vector<std::string> quoted_pieces(std::string_view query) {
  const std::u32string chars = uni::decode_utf8(query);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::u32string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (seen.insert(fts_reading(piece)).second) {
      std::string quoted;
      append_quoted(quoted, uni::encode_utf8(piece));
      out.push_back(std::move(quoted));
    }
    piece.clear();
  };
  for (char32_t c : chars) {
    if (uni::is_whitespace(c)) {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return out;
}

}  // namespace

std::vector<std::string> content_tokens(std::string_view text) {
  const std::u32string lowered = lowercase(uni::decode_utf8(text));
  TakenWords taken;
  std::string piece, reading;
  for (char32_t c : lowered) {
    if (is_alphanumeric(c)) {
      uni::append_utf8(piece, c);
      append_index_reading(reading, c);
    } else {
      take_piece(piece, reading, taken);
    }
  }
  take_piece(piece, reading, taken);
  return std::move(taken.order);
}

std::vector<std::string> text_query_phrases(std::string_view query) {
  std::vector<std::string> tokens = content_tokens(query);
  if (tokens.empty()) return quoted_pieces(query);
  for (std::string& token : tokens) {
    std::string quoted;
    append_quoted(quoted, token);
    token = std::move(quoted);
  }
  return tokens;
}

std::string join_query_phrases(std::span<const std::string> phrases) {
  std::string out;
  for (const std::string& phrase : phrases) {
    if (!out.empty()) out += " OR ";
    out += phrase;
  }
  return out;
}

std::string compile_text_query(std::string_view query) { return join_query_phrases(text_query_phrases(query)); }

}  // namespace korvane::query
