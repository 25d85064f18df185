// The closed metadata filter of searches and its checks: the up-front validation of the
// filter's attribute names against the projection registry, and the per-hit checks of
// node and edge hits of the lexical arms.
#pragma once

#include <cstdint>
#include <expected>
#include <variant>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

// Every present field must hold.
struct SearchFilter {
  std::optional<std::string> source_type;
  std::optional<std::string> kind;
  // Epoch seconds: the hit's row was created at or after it (its batch's recorded time;
  // for a row an older build wrote, the time its vector row was stored; a row with
  // neither never passes).
  std::optional<int64_t> created_after;
  // The hit's row body holds it at $.status (json_extract(body, '$.status') = status, as
  // a list's status term compares it; a body that is not JSON never passes).
  std::optional<std::string> status;
  std::vector<std::pair<std::string, std::string>> attributes;  // declared filterable names

  // The same filter without its attribute pairs.
  SearchFilter without_attributes() const;
  friend bool operator==(const SearchFilter&, const SearchFilter&) = default;
};

// The refusal of a filter attribute (its message), or an SQLite failure.
struct FilterRefusal {
  std::string message;
};

// Each name must be a declared projection with the filterable role. Reads the registry
// only when there are pairs.
std::expected<void, std::variant<FilterRefusal, sql::SqliteError>> validate_filter_attributes_on_snapshot(
    sql::Connection& connection, const std::vector<std::pair<std::string, std::string>>& attributes);

// "filter attribute \"name\" is not a declared `filterable` projection; ..."
std::string undeclared_filter_attribute_message(std::string_view name);

// Node hits: the kind and its source type, the creation time, the body's status, then
// the attribute rows. A missing row means "no"; other SQLite failures are errors.
sql::SqlResult<bool> text_hit_passes_filter(sql::Connection& connection, uint64_t write_cursor, std::string_view kind,
                                            const SearchFilter* filter);
// Edge hits: as node hits, with the source type fixed to "edge_fact" and the status read
// from the edge's body.
sql::SqlResult<bool> edge_fts_hit_passes_filter(sql::Connection& connection, uint64_t write_cursor,
                                                std::string_view kind, const SearchFilter* filter);
// Every pair's attribute row for the cursor holds exactly the pair's value.
sql::SqlResult<bool> hit_attributes_pass_filter(sql::Connection& connection, uint64_t write_cursor,
                                                const std::vector<std::pair<std::string, std::string>>& attributes);

}  // namespace korvane
