#include "platform/text/json_unescape.h"

#include <vector>

#include "platform/text/utf8.h"

namespace korvane::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over the document: checks its grammar and writes its text with every escape
// decoded. The bytes between escapes are copied in runs, when the next escape (or the
// end) is reached.
class Unescaper {
 public:
  explicit Unescaper(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  std::optional<std::string> run() {
    if (!document()) return std::nullopt;
    out_.append(in_.substr(copied_));
    return std::move(out_);
  }

 private:
  bool at(char c) const { return pos_ < in_.size() && in_[pos_] == c; }

  void skip_white_space() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // The whole document, without recursion: `open` holds the containers entered, true for
  // an object.
  bool document() {
    std::vector<bool> open;
    skip_white_space();
    for (;;) {
      // A value starts here.
      if (at('{') || at('[')) {
        const bool object = in_[pos_++] == '{';
        if (open.size() == kJsonMaxDepth) return false;
        open.push_back(object);
        skip_white_space();
        if (at(object ? '}' : ']')) {
          ++pos_;
          open.pop_back();
        } else {
          if (object && !member_name()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: the next member or element, or the end of containers.
      for (;;) {
        skip_white_space();
        if (open.empty()) return pos_ == in_.size();
        const bool object = open.back();
        if (at(',')) {
          ++pos_;
          skip_white_space();
          if (object && !member_name()) return false;
          break;
        }
        if (!at(object ? '}' : ']')) return false;
        ++pos_;
        open.pop_back();
      }
    }
  }

  // A member's name and its colon, leaving `pos_` at its value.
  bool member_name() {
    if (!at('"') || !string()) return false;
    skip_white_space();
    if (!at(':')) return false;
    ++pos_;
    skip_white_space();
    return true;
  }

  bool scalar() {
    if (pos_ >= in_.size()) return false;
    switch (in_[pos_]) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (at('-')) ++pos_;
    if (at('0')) {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      ++pos_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    const size_t start = pos_;
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
    return pos_ > start;
  }

  bool string() {
    ++pos_;  // the opening quote
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else {
        ++pos_;
      }
    }
    return false;
  }

  // The escape at `pos_`: its decoded character goes out after the text before it.
  bool escape() {
    const size_t start = pos_;
    if (pos_ + 1 >= in_.size()) return false;
    char32_t decoded = 0;
    switch (in_[pos_ + 1]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': {
        auto unit = code_unit(pos_ + 2);
        if (!unit) return false;
        pos_ += 6;
        decoded = *unit;
        if (decoded >= 0xD800 && decoded <= 0xDBFF) {
          // A high surrogate pairs with a low one escaped right after it.
          auto low = pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u' ? code_unit(pos_ + 2)
                                                                                        : std::nullopt;
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            decoded = 0x10000 + ((decoded - 0xD800) << 10) + (*low - 0xDC00);
            pos_ += 6;
          } else {
            decoded = kReplacement;
          }
        } else if ((decoded >= 0xDC00 && decoded <= 0xDFFF) || decoded == 0) {
          decoded = kReplacement;
        }
        emit(start, decoded);
        return true;
      }
      default:
        return false;
    }
    pos_ += 2;
    emit(start, decoded);
    return true;
  }

  // The four hex digits at `from`, or nothing.
  std::optional<char32_t> code_unit(size_t from) const {
    if (from > in_.size() || in_.size() - from < 4) return std::nullopt;
    char32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int digit = hex_value(in_[from + i]);
      if (digit < 0) return std::nullopt;
      value = (value << 4) | static_cast<char32_t>(digit);
    }
    return value;
  }

  void emit(size_t escape_start, char32_t decoded) {
    out_.append(in_.substr(copied_, escape_start - copied_));
    append_utf8(out_, decoded);
    copied_ = pos_;
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t copied_ = 0;
  std::string out_;
};

}  // namespace

std::optional<std::string> json_unescaped(std::string_view json) {
  // Without a backslash there is no escape: the text is the document itself.
  if (json.find('\\') == std::string_view::npos) return std::nullopt;
  return Unescaper(json).run();
}

std::string_view json_text_of(std::string_view json, std::optional<std::string>& storage) {
  storage = json_unescaped(json);
  return storage ? std::string_view(*storage) : json;
}

}  // namespace korvane::text
