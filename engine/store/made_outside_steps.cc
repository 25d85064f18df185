#include "engine/store/made_outside_steps.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/text/utf8.h"
#include "schema/fulltext_tables.h"

namespace korvane {

namespace {

// The transition marks, which builds before schema step 27 made at the first transition
// (the step makes the same table since).
constexpr std::string_view kTransitionMarksOfOlderBuilds =
    "CREATE TABLE IF NOT EXISTS _korvane_transition_marks(write_cursor INTEGER PRIMARY KEY)";

// The columns of the vector table's layouts, "?" standing for the dimension.
constexpr std::array<std::string_view, 6> kVectorColumns = {
    "embedding float[?]", "embedding_bin bit[?]", "source_type TEXT partition key",
    "kind TEXT",          "created_at INTEGER",   "status TEXT"};
constexpr std::string_view kLiveColumn = "live INTEGER partition key";
// The live flag as the builds before it was a partition key made it (an open keeps it so).
constexpr std::string_view kLiveMetadataColumn = "live INTEGER";
constexpr std::string_view kPack2BlobBits = "+embedding_bin BLOB";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whether a (lower-case) word names an attribute column: "attr_" and the hexadecimal
// digits of a UTF-8 name.
bool is_attribute_column(std::string_view word) {
  if (!word.starts_with("attr_")) return false;
  const std::string_view hex = word.substr(5);
  if (hex.empty() || hex.size() % 2 != 0) return false;
  std::string name;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    name.push_back(static_cast<char>(high << 4 | low));
  }
  return text::is_valid_utf8(name);
}

// Matches one column's tokens against a pattern's; the "[?]" of a pattern ("float[?]", read
// as a word and a bracketed name) takes a bracketed number, which must be the dimension
// already taken, if one was.
bool column_matches(std::span<const sql::SqlToken> column, std::string_view pattern,
                    std::optional<std::string>& dimension) {
  const std::vector<sql::SqlToken> expected = sql::sql_tokens(pattern);
  if (column.size() != expected.size()) return false;
  for (size_t i = 0; i < column.size(); ++i) {
    if (expected[i].text != "[?]") {
      if (column[i].text != expected[i].text) return false;
      continue;
    }
    const std::string& bracketed = column[i].text;
    if (bracketed.size() < 3 || bracketed.front() != '[' || bracketed.back() != ']') return false;
    const std::string number = bracketed.substr(1, bracketed.size() - 2);
    if (number.size() > 6 || number[0] == '0' ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    if (dimension && *dimension != number) return false;
    dimension = number;
  }
  return true;
}

}  // namespace

std::span<const std::string_view> statements_made_outside_steps() {
  static const std::vector<std::string_view> statements = [] {
    std::vector<std::string_view> made;
    // The index of each full-text table's stored rows by write cursor, which an erasure
    // makes where a file lacks it (and erasures of builds before schema step 31 made).
    for (const schema::FulltextTable& table : schema::fulltext_tables()) made.push_back(table.cursor_index);
    made.push_back(kTransitionMarksOfOlderBuilds);
    return made;
  }();
  return statements;
}

std::span<const ColumnAddedOutsideSteps> columns_added_outside_steps() { return {}; }

VectorLayout vector_table_layout(std::span<const sql::SqlToken> definition) {
  // CREATE VIRTUAL TABLE vector_default USING vec0(...), nothing after.
  constexpr std::array<std::string_view, 6> kHead = {"create", "virtual", "table", kVectorTableName, "using", "vec0"};
  if (definition.size() < kHead.size() + 2) return VectorLayout::Unknown;
  for (size_t i = 0; i < kHead.size(); ++i) {
    if (definition[i].text != kHead[i]) return VectorLayout::Unknown;
  }
  auto items = sql::parenthesized_items(definition);
  if (!items || items->front().begin != kHead.size() + 1 || items->back().end + 1 != definition.size()) {
    return VectorLayout::Unknown;
  }
  std::vector<std::span<const sql::SqlToken>> columns;
  for (const sql::TokenRange& item : *items) {
    columns.push_back(definition.subspan(item.begin, item.end - item.begin));
  }
  std::optional<std::string> dimension;
  auto fixed = [&](size_t count) {
    if (columns.size() < count) return false;
    for (size_t i = 0; i < count; ++i) {
      const bool blob_bits = i == 1 && count == 5 && column_matches(columns[i], kPack2BlobBits, dimension);
      if (!blob_bits && !column_matches(columns[i], kVectorColumns[i], dimension)) return false;
    }
    return true;
  };
  // The attribute columns after the first `from`, each once.
  auto attributes_from = [&](size_t from) {
    std::set<std::string> seen;
    for (size_t i = from; i < columns.size(); ++i) {
      if (columns[i].size() != 2 || !is_attribute_column(columns[i][0].text) || columns[i][1].text != "text") {
        return false;
      }
      if (!seen.insert(columns[i][0].text).second) return false;
    }
    return true;
  };
  // The current layout: its sign bits pack eight dimensions to a byte.
  if (fixed(kVectorColumns.size()) && columns.size() > kVectorColumns.size() &&
      (column_matches(columns[kVectorColumns.size()], kLiveColumn, dimension) ||
       column_matches(columns[kVectorColumns.size()], kLiveMetadataColumn, dimension)) &&
      attributes_from(kVectorColumns.size() + 1) && std::stoul(*dimension) % 8 == 0) {
    return VectorLayout::Current;
  }
  dimension.reset();
  if (fixed(kVectorColumns.size()) && attributes_from(kVectorColumns.size())) return VectorLayout::Older;
  dimension.reset();
  if (columns.size() == 5 && fixed(5)) return VectorLayout::Older;
  dimension.reset();
  if (columns.size() == 1 && column_matches(columns[0], kVectorColumns[0], dimension)) return VectorLayout::Older;
  return VectorLayout::Unknown;
}

}  // namespace korvane
