// The tokens of an SQL statement as SQLite reads them, for telling whether two stored
// definitions (the CREATE statements of sqlite_schema) say the same: blanks and comments
// fall away, words (keywords, bare identifiers and numbers) are compared in lower case, and
// quoted strings and identifiers as written. Each token keeps where it stands in the text,
// so a difference can be quoted as the statement reads.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::sql {

struct SqlToken {
  std::string text;  // a word in ASCII lower case; a quoted string or identifier, or one other character, as written
  size_t offset = 0;  // where it begins in the statement
  size_t length = 0;  // its length there
  bool is_word() const;
  friend bool operator==(const SqlToken& a, const SqlToken& b) { return a.text == b.text; }
};

// The tokens of `sql`, in order. A word is a run of letters, digits, "_", "$" and bytes
// above 0x7F; a quoted token runs from its opening quote ('...', "...", `...` or [...]) to
// its closing one, a doubled quote inside it being part of it, or to the end of the text.
// "--" comments run to the end of their line, "/*" comments to "*/" or the end.
std::vector<SqlToken> sql_tokens(std::string_view sql);

// The tokens [begin, end) of a statement's tokens.
struct TokenRange {
  size_t begin = 0;
  size_t end = 0;
};

// The items of the first parenthesized list of `tokens` (the column definitions of a
// CREATE TABLE statement, the arguments of a module), split at the commas that no inner
// parenthesis holds; the list's closing parenthesis is the token at the last item's end.
// None when no list opens or it does not close.
std::optional<std::vector<TokenRange>> parenthesized_items(std::span<const SqlToken> tokens);

// The part of `sql` that the tokens [begin, end) cover, each run of blanks in it shown as
// one space.
std::string sql_excerpt(std::string_view sql, std::span<const SqlToken> tokens, size_t begin, size_t end);

}  // namespace korvane::sql
