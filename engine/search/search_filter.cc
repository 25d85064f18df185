#include "engine/search/search_filter.h"

#include "embedder-api/embedder_error.h"
#include "engine/projection/projection_registry.h"
#include "engine/projection/vector_enrolment.h"

namespace korvane {

namespace {

enum class HitSide { Node, Edge };

std::optional<std::string> source_type_of(HitSide side, std::string_view kind) {
  if (side == HitSide::Edge) return std::string("edge_fact");
  auto resolved = resolve_source_type(kind);
  if (!resolved) return std::nullopt;
  return *resolved;
}

sql::SqlResult<bool> hit_passes_filter(sql::Connection& connection, HitSide side, uint64_t write_cursor,
                                       std::string_view kind, const SearchFilter* filter) {
  if (filter == nullptr) return true;
  const bool metadata = filter->source_type || filter->kind || filter->created_after || filter->status;
  if (!metadata) return hit_attributes_pass_filter(connection, write_cursor, filter->attributes);
  if (filter->kind && *filter->kind != kind) return false;
  if (filter->source_type) {
    const auto source_type = source_type_of(side, kind);
    if (!source_type || *source_type != *filter->source_type) return false;
  }
  if (filter->created_after || filter->status) {
    auto stmt = connection.prepare_cached("SELECT created_at, status FROM vector_default WHERE rowid = ?1 LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_int64(1, static_cast<int64_t>(write_cursor)); !bound) {
      return std::unexpected(bound.error());
    }
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    if (filter->created_after) {
      if (stmt->column_type(0) != sql::kColumnInteger) {
        return sql::sql_failure(sql::SqliteError::kNotSqlite, "created_at of the vector row is not an integer");
      }
      if (stmt->column_int64(0) < *filter->created_after) return false;
    }
    if (filter->status) {
      const auto stored = stmt->column_optional_text(1);
      if (!stored || *stored != *filter->status) return false;
    }
  }
  return hit_attributes_pass_filter(connection, write_cursor, filter->attributes);
}

}  // namespace

SearchFilter SearchFilter::without_attributes() const {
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
  if (attributes.empty()) return {};
  auto registry = load_projection_registry(connection);
  if (!registry) return std::unexpected(registry.error());
  for (const auto& [name, value] : attributes) {
    const auto found = registry->find(name);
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
    if (!*row) return false;
    const auto stored = stmt->column_optional_text(0);
    if (!stored || *stored != value) return false;
  }
  return true;
}

}  // namespace korvane
