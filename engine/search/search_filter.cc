/*
 * Decides whether a search hit passes a SearchFilter by reading the snapshot through the given
 * connection. hit_passes_filter tests the terms that need no query first (kind, then source type),
 * and then creation time, the $.status field and the attributes, each of which needs a query. The
 * first term that fails returns false, and SQL errors are passed up unchanged. The node and edge
 * entry points differ only in the table read and the source type reported.
 * validate_filter_attributes_on_snapshot refuses any attribute name not declared filterable in the
 * projection registry.
 */
#include "engine/search/search_filter.h"

#include "embedder-api/embedder_error.h"
#include "engine/projection/projection_registry.h"
#include "engine/projection/vector_enrolment.h"
#include "engine/store/batch_times.h"

namespace korvane {

namespace {

enum class HitSide { Node, Edge };

std::optional<std::string> source_type_of(HitSide side, std::string_view kind) {
  // Every edge hit reports the same source type. A node kind that does not resolve yields none,
  // which fails any source_type term.
  if (side == HitSide::Edge) return std::string("edge_fact");
  auto resolved = resolve_source_type(kind);
  if (!resolved) return std::nullopt;
  return *resolved;
}

// The row's creation time: its recorded batch's, else (a row an older build wrote) the
// time its vector row was stored; none without either.
sql::SqlResult<std::optional<int64_t>> creation_time(sql::Connection& connection, uint64_t write_cursor) {
  const auto cursor = static_cast<int64_t>(write_cursor);
  auto recorded = recorded_creation_time(connection, cursor);
  // Returns at once on an error or a recorded time; the vector row is consulted only when no time
  // was recorded.
  if (!recorded || *recorded) return recorded;
  auto stmt = connection.prepare_cached("SELECT created_at FROM vector_default WHERE rowid = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_int64(1, cursor); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // With no vector row the time is none, and the caller treats that as failing created_after.
  if (!*row) return std::optional<int64_t>{};
  // A stored created_at that is not an integer is an error, not a miss.
  if (stmt->column_type(0) != sql::kColumnInteger) {
    return sql::sql_failure(sql::SqliteError::kNotSqlite, "created_at of the vector row is not an integer");
  }
  return std::optional<int64_t>{stmt->column_int64(0)};
}

// Whether the row's body holds `status` at $.status, compared as a list's status term
// compares it. (The unary plus keeps the row's lookup on its write cursor.)
sql::SqlResult<bool> holds_status(sql::Connection& connection, HitSide side, uint64_t write_cursor,
                                  const std::string& status) {
  auto stmt = connection.prepare_cached(
      side == HitSide::Node ? "SELECT 1 FROM canonical_nodes WHERE write_cursor = ?1 AND json_valid(body) AND "
                              "+json_extract(body, '$.status') = ?2 LIMIT 1"
                            : "SELECT 1 FROM canonical_edges WHERE write_cursor = ?1 AND json_valid(body) AND "
                              "+json_extract(body, '$.status') = ?2 LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(static_cast<int64_t>(write_cursor), status); !bound) {
    return std::unexpected(bound.error());
  }
  auto row = stmt->step();
  (void)stmt->reset();
  return row;
}

sql::SqlResult<bool> hit_passes_filter(sql::Connection& connection, HitSide side, uint64_t write_cursor,
                                       std::string_view kind, const SearchFilter* filter) {
  if (filter == nullptr) return true;
  // The kind must match exactly.
  if (filter->kind && *filter->kind != kind) return false;
  if (filter->source_type) {
    const auto source_type = source_type_of(side, kind);
    if (!source_type || *source_type != *filter->source_type) return false;
  }
  if (filter->created_after) {
    auto created = creation_time(connection, write_cursor);
    if (!created) return std::unexpected(created.error());
    // The comparison is strict, so a row created exactly at created_after passes. For example,
    // created 100 with created_after 100 is kept, and created 99 is dropped.
    if (!*created || **created < *filter->created_after) return false;
  }
  if (filter->status) {
    auto holds = holds_status(connection, side, write_cursor, *filter->status);
    // Both an error and a false result are returned as they stand.
    if (!holds || !*holds) return holds;
  }
  // Attributes are tested last, and an empty attribute list passes.
  return hit_attributes_pass_filter(connection, write_cursor, filter->attributes);
}

}  // namespace

SearchFilter SearchFilter::without_attributes() const {
  // The copy keeps every other term and drops only the attribute list.
  SearchFilter copy = *this;
  copy.attributes.clear();
  return copy;
}

std::string undeclared_filter_attribute_message(std::string_view name) {
  return "filter attribute " + quote_escaped(name) +
         " is not a declared `filterable` projection; declare it via configure_projections before filtering on it";
}

std::expected<void, std::variant<FilterRefusal, sql::SqliteError>> validate_filter_attributes_on_snapshot(
    sql::Connection& connection, const std::vector<std::pair<std::string, std::string>>& attributes) {
  // With no attributes the projection registry is not loaded at all.
  if (attributes.empty()) return {};
  auto registry = load_projection_registry(connection);
  if (!registry) return std::unexpected(registry.error());
  for (const auto& [name, value] : attributes) {
    const auto found = registry->find(name);
    // A name must exist in the registry and carry the Filterable role. The first name that fails
    // is reported, and the names after it are not checked.
    if (found == registry->end() || !found->second.has_role(ProjectionRole::Filterable)) {
      return std::unexpected(FilterRefusal{undeclared_filter_attribute_message(name)});
    }
  }
  return {};
}

sql::SqlResult<bool> text_hit_passes_filter(sql::Connection& connection, uint64_t write_cursor, std::string_view kind,
                                            const SearchFilter* filter) {
  return hit_passes_filter(connection, HitSide::Node, write_cursor, kind, filter);
}

sql::SqlResult<bool> edge_fts_hit_passes_filter(sql::Connection& connection, uint64_t write_cursor,
                                                std::string_view kind, const SearchFilter* filter) {
  return hit_passes_filter(connection, HitSide::Edge, write_cursor, kind, filter);
}

sql::SqlResult<bool> hit_attributes_pass_filter(sql::Connection& connection, uint64_t write_cursor,
                                                const std::vector<std::pair<std::string, std::string>>& attributes) {
  for (const auto& [name, value] : attributes) {
    auto stmt = connection.prepare_cached(
        "SELECT attr_value FROM canonical_attributes WHERE write_cursor = ?1 AND attr_name = ?2 LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(static_cast<int64_t>(write_cursor), name); !bound) {
      return std::unexpected(bound.error());
    }
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // Every listed attribute must match. A missing attribute row fails the hit.
    if (!*row) return false;
    const auto stored = stmt->column_optional_text(0);
    // A NULL stored value fails the hit, and a present value must equal the requested text
    // exactly.
    if (!stored || *stored != value) return false;
  }
  return true;
}

}  // namespace korvane
