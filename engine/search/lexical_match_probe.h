// Whether a body matches a search's FTS5 expression, decided without the index: the body's
// text, as the full-text indexes hold it (a JSON body with its string escapes decoded),
// goes into a private in-memory FTS5 table with the full-text indexes' tokenizer. A row
// of the node or edge index matches by its body alone, so a body that matches here is
// matched by every indexed row that holds it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/sqlite/connection.h"

namespace korvane {

class LexicalMatchProbe {
 public:
  explicit LexicalMatchProbe(std::string_view fts_query) : fts_query_(fts_query) {}

  // The in-memory table is made on the first call; an SQLite failure is an error.
  sql::SqlResult<bool> matches(std::string_view body);

 private:
  std::string fts_query_;
  std::optional<sql::Connection> probe_;
  int64_t next_rowid_ = 1;
};

}  // namespace korvane
