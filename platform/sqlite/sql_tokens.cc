/*
 * Splits SQL text into tokens in one left-to-right pass, skipping blanks and comments. Two readers
 * then work on that token list: one finds the items of the first parenthesized list, the other
 * quotes a token range back as text. Each token's offset and length into the original text are
 * what let sql_excerpt quote it.
 */
#include "platform/sqlite/sql_tokens.h"

#include <algorithm>

namespace korvane::sql {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up count as word characters, so a multi-byte UTF-8 identifier stays one word.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         u >= 0x80;
}

// Only ASCII letters change; other bytes are kept as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The end of the quoted token that opens at `at` (one past its closing quote, or the end).
size_t quoted_end(std::string_view sql, size_t at) {
  const char close = sql[at] == '[' ? ']' : sql[at];
  for (size_t i = at + 1; i < sql.size(); ++i) {
    if (sql[i] != close) continue;
    // For 'it''s' the quote at 3 is followed by one at 4, so both are skipped; the quote at 6 ends
    // the token at 7. Brackets take no doubling.
    if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
      ++i;  // a doubled quote
      continue;
    }
    return i + 1;
  }
  return sql.size();
}

// The end of the comment that opens at `at`, or `at` when none opens there.
size_t comment_end(std::string_view sql, size_t at) {
  if (sql.substr(at, 2) == "--") {
    const size_t line = sql.find('\n', at);
    return line == std::string_view::npos ? sql.size() : line + 1;
  }
  if (sql.substr(at, 2) == "/*") {
    const size_t close = sql.find("*/", at + 2);
    return close == std::string_view::npos ? sql.size() : close + 2;
  }
  return at;
}

}  // namespace

bool SqlToken::is_word() const { return !text.empty() && is_word_char(text[0]); }

std::vector<SqlToken> sql_tokens(std::string_view sql) {
  std::vector<SqlToken> tokens;
  size_t at = 0;
  while (at < sql.size()) {
    const char c = sql[at];
    if (is_blank(c)) {
      ++at;
      continue;
    }
    // Comments are checked before the one-character branch, so the "-" or "/" that opens one is
    // never emitted as a token.
    if (const size_t end = comment_end(sql, at); end != at) {
      at = end;
      continue;
    }
    size_t end = at + 1;
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      end = quoted_end(sql, at);
      tokens.push_back({std::string(sql.substr(at, end - at)), at, end - at});
    } else if (is_word_char(c)) {
      while (end < sql.size() && is_word_char(sql[end])) ++end;
      std::string word(sql.substr(at, end - at));
      // Words are compared in lower case; quoted tokens keep their case.
      std::transform(word.begin(), word.end(), word.begin(), lower);
      tokens.push_back({std::move(word), at, end - at});
    } else {
      tokens.push_back({std::string(1, c), at, 1});
    }
    at = end;
  }
  return tokens;
}

std::optional<std::vector<TokenRange>> parenthesized_items(std::span<const SqlToken> tokens) {
  size_t at = 0;
  while (at < tokens.size() && tokens[at].text != "(") ++at;
  if (at == tokens.size()) return std::nullopt;
  std::vector<TokenRange> items;
  size_t begin = at + 1;
  // For ( a , b ( 1 , 2 ) , c ) the items are [1,2), [3,9) and [10,11); the inner comma is skipped
  // at depth 1.
  int depth = 0;
  for (size_t i = begin; i < tokens.size(); ++i) {
    const std::string& t = tokens[i].text;
    if (t == "(") {
      ++depth;
    } else if (t == ")" && depth > 0) {
      --depth;
    } else if ((t == "," || t == ")") && depth == 0) {
      items.push_back({begin, i});
      if (t == ")") return items;
      begin = i + 1;
    }
  }
  // The tokens ran out before the list closed.
  return std::nullopt;
}

std::string sql_excerpt(std::string_view sql, std::span<const SqlToken> tokens, size_t begin, size_t end) {
  end = std::min(end, tokens.size());
  if (begin >= end) return {};
  const size_t from = tokens[begin].offset;
  // The range is raw text from the first token's start to the last token's end, so comments
  // between them show in the excerpt.
  const size_t to = tokens[end - 1].offset + tokens[end - 1].length;
  std::string shown;
  bool blank = false;
  for (char c : sql.substr(from, to - from)) {
    if (is_blank(c)) {
      blank = true;
      continue;
    }
    // A space goes in only before the next kept character, so no trailing blank is ever added.
    if (blank && !shown.empty()) shown.push_back(' ');
    blank = false;
    shown.push_back(c);
  }
  return shown;
}

}  // namespace korvane::sql
