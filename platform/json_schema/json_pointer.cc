/*
 * Builds, parses and follows JSON Pointers (RFC 6901). escape_pointer_token and append_pointer
 * grow a pointer one token at a time. split_pointer turns pointer text into unescaped tokens, and
 * percent_decode undoes the %XX escapes of a URI fragment. find_by_pointer walks a token list down
 * from a root value. Malformed input gives an empty optional or nullptr; nothing here throws on
 * bad text.
 */
#include "platform/json_schema/json_pointer.h"

#include <charconv>

namespace korvane::json_schema {

namespace {

// A value of -1 marks a character that is not a hex digit, which percent_decode treats as a
// malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only plain decimal is accepted. "0" and "12" pass, while "", "01", "+1", "-1" and "1a" do not.
// from_chars reports an error when the value overflows size_t, so a huge index also gives nothing.
std::optional<size_t> parse_array_index(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  size_t index = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return index;
}

}  // namespace

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string append_pointer(std::string_view pointer, std::string_view token) {
  std::string out(pointer);
  out.push_back('/');
  out += escape_pointer_token(token);
  return out;
}

std::optional<std::vector<std::string>> split_pointer(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer[0] != '/') return std::nullopt;
  size_t pos = 1;
  std::string token;
  while (true) {
    // Both the end of the text and a "/" close the current token. So "/" yields one empty token,
    // and "/a/" yields "a" and "".
    if (pos >= pointer.size() || pointer[pos] == '/') {
      tokens.push_back(std::move(token));
      token.clear();
      if (pos >= pointer.size()) break;
      ++pos;
      continue;
    }
    const char c = pointer[pos];
    if (c == '~') {
      // A "~" as the last character has no digit after it, so the pointer is malformed.
      if (pos + 1 >= pointer.size()) return std::nullopt;
      const char next = pointer[pos + 1];
      if (next == '0') {
        token.push_back('~');
      } else if (next == '1') {
        token.push_back('/');
      } else {
        return std::nullopt;
      }
      pos += 2;
      continue;
    }
    token.push_back(c);
    ++pos;
  }
  return tokens;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow "%", so "%" or "%4" at the end fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "%2F" gives 2*16+15 = 47, which is "/".
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

const nlohmann::json* find_by_pointer(const nlohmann::json& root, const std::vector<std::string>& tokens) {
  const nlohmann::json* current = &root;
  for (const std::string& token : tokens) {
    // An object member is looked up by the token exactly. An array needs a valid index below its
    // size. A scalar ends the walk with nullptr. An empty token list returns root itself.
    if (current->is_object()) {
      const auto it = current->find(token);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      const auto index = parse_array_index(token);
      if (!index || *index >= current->size()) return nullptr;
      current = &(*current)[*index];
    } else {
      return nullptr;
    }
  }
  return current;
}

}  // namespace korvane::json_schema
