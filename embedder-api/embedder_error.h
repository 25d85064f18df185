// The failure of an embedding call.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace korvane {

class EmbedderError {
 public:
  struct Failed {
    std::string message;
  };
  struct Timeout {};

  static EmbedderError failed(std::string message) { return EmbedderError(Failed{std::move(message)}); }
  static EmbedderError timeout() { return EmbedderError(Timeout{}); }

  bool is_timeout() const { return std::holds_alternative<Timeout>(value_); }
  // The message of a Failed error; empty for Timeout.
  const std::string& message() const;

  // One-line printed form: `Timeout`, or `Failed { message: "<escaped>" }`.
  std::string to_string() const;

 private:
  explicit EmbedderError(std::variant<Failed, Timeout> value) : value_(std::move(value)) {}
  std::variant<Failed, Timeout> value_;
};

// Writes `text` between double quotes in escaped form: a quote and a backslash get a
// backslash, tab/CR/LF/NUL become \t \r \n \0, any other non-printable character
// becomes \u{hex}; everything else stands as it is. Invalid UTF-8 bytes are written
// as \x{hex}.
std::string quote_escaped(std::string_view text);
// For a text someone else stored, which may be of any length: quote_escaped of its first
// `limit` bytes (cut at a character), followed by " (N bytes)" when it was cut.
std::string quote_escaped_excerpt(std::string_view text, size_t limit = 60);

}  // namespace korvane
