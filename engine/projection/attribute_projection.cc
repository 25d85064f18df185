#include "engine/projection/attribute_projection.h"

#include <utility>

#include "embedder-api/embedder_error.h"
#include "engine/store/storage_failure.h"
#include "platform/text/utf8.h"

namespace korvane {

namespace {

// The extraction of a scalar's stored text (the value of the projection's path ?2 in
// the body ?1).
constexpr std::string_view kExtractScalarSql =
    "SELECT CASE WHEN json_valid(?1) THEN CASE json_type(?1, ?2) WHEN 'true' THEN 'true' "
    "WHEN 'false' THEN 'false' WHEN 'null' THEN NULL WHEN 'object' THEN NULL WHEN 'array' THEN NULL "
    "ELSE CAST(json_extract(?1, ?2) AS TEXT) END END";
// The backfill of one projection (name ?1, path ?2) over every current active node row,
// with the extraction of kExtractScalarSql, and its full-text rows: those of the attribute
// rows it added (past rowid ?2).
constexpr std::string_view kBackfillSql =
    "INSERT INTO canonical_attributes(write_cursor, attr_name, attr_value) SELECT write_cursor, ?1, value FROM ("
    "SELECT write_cursor, CASE WHEN json_valid(body) THEN CASE json_type(body, ?2) WHEN 'true' THEN 'true' "
    "WHEN 'false' THEN 'false' WHEN 'null' THEN NULL WHEN 'object' THEN NULL WHEN 'array' THEN NULL "
    "ELSE CAST(json_extract(body, ?2) AS TEXT) END END AS value FROM canonical_nodes "
    "WHERE superseded_at IS NULL AND state = 'active') WHERE value IS NOT NULL";
constexpr std::string_view kBackfillIndexedSql =
    "INSERT INTO property_search_index(attr_value, attr_name, write_cursor) SELECT attr_value, attr_name, "
    "write_cursor FROM canonical_attributes WHERE attr_name = ?1 AND rowid > ?2";
constexpr std::string_view kInsertAttributeSql =
    "INSERT INTO canonical_attributes(write_cursor, attr_name, attr_value) VALUES(?1, ?2, ?3)";
constexpr std::string_view kInsertIndexedSql =
    "INSERT INTO property_search_index(attr_value, attr_name, write_cursor) VALUES(?1, ?2, ?3)";

// Takes a statement compiled earlier, or compiles it on first use with `compile`. A
// failed compilation is kept, so it is tried once.
template <class Compile>
sql::SqlResult<sql::Statement*> compiled_once(std::optional<sql::SqlResult<sql::Statement>>& slot,
                                              Compile compile) {
  if (!slot) slot.emplace(compile());
  if (!*slot) return std::unexpected((*slot).error());
  return &**slot;
}

// Binds the values to parameters 1..n and runs the statement to its end.
template <class... Args>
sql::SqlResult<void> bind_and_run(sql::Statement& stmt, const Args&... args) {
  if (auto bound = stmt.bind_all(args...); !bound) return bound;
  auto done = stmt.execute();
  if (!done) return std::unexpected(done.error());
  return {};
}

// One projection's row writer: its statements are compiled on first use and bound again
// for every node row, so projecting many rows compiles each statement once. Lives on one
// connection, within the caller's hold of it.
class AttributeRowWriter {
 public:
  AttributeRowWriter(sql::Connection& conn, std::string_view name, const StoredProjection& stored);

  // The stored text of the scalar at the projection's path (extract_scalar_attribute).
  std::optional<std::string> extract(std::string_view body);
  // The rows of this projection for one node row (project_one_attribute).
  sql::SqlResult<void> project(int64_t write_cursor, std::string_view body);

 private:
  sql::Connection& conn_;
  std::string name_;
  std::string path_;
  bool wanted_;
  bool indexed_;
  // Each compiled on first use; a failed compilation is kept and not retried.
  std::optional<sql::SqlResult<sql::Statement>> extract_;
  std::optional<sql::SqlResult<sql::Statement>> insert_attribute_;
  std::optional<sql::SqlResult<sql::Statement>> insert_indexed_;
};

AttributeRowWriter::AttributeRowWriter(sql::Connection& conn, std::string_view name,
                                       const StoredProjection& stored)
    : conn_(conn),
      name_(name),
      path_(projection_json_path(name, stored)),
      wanted_(StoredProjection::wants_eav(stored.roles)),
      indexed_(stored.has_role(ProjectionRole::Searchable) && stored.fts_declared) {}

std::optional<std::string> AttributeRowWriter::extract(std::string_view body) {
  // Compiled without the statement cache, so it does not crowd it; a failure of any
  // step, a malformed path included, reads as no value.
  auto stmt = compiled_once(extract_, [this] { return conn_.prepare(kExtractScalarSql); });
  if (!stmt) return std::nullopt;
  sql::Statement& query = **stmt;
  std::optional<std::string> value;
  if (query.bind_all(body, path_)) {
    auto has_row = query.step();
    if (has_row && *has_row) value = query.column_optional_text(0);
  }
  (void)query.reset();  // ready for the next row
  return value;
}

sql::SqlResult<void> AttributeRowWriter::project(int64_t write_cursor, std::string_view body) {
  if (!wanted_) return {};
  std::optional<std::string> value = extract(body);
  if (!value) return {};
  auto attribute = compiled_once(insert_attribute_, [this] { return conn_.prepare_cached(kInsertAttributeSql); });
  if (!attribute) return std::unexpected(attribute.error());
  if (auto done = bind_and_run(**attribute, write_cursor, name_, *value); !done) return done;
  if (!indexed_) return {};
  auto indexed = compiled_once(insert_indexed_, [this] { return conn_.prepare_cached(kInsertIndexedSql); });
  if (!indexed) return std::unexpected(indexed.error());
  return bind_and_run(**indexed, *value, name_, write_cursor);
}

}  // namespace

bool is_valid_attribute_name(std::string_view text) {
  if (text.empty() || !text::is_valid_utf8(text)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\' || byte <= 0x1F || byte == 0x7F) return false;
    // U+0080-U+009F: the two-byte sequences C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

std::string projection_json_path(std::string_view name, const StoredProjection& stored) {
  std::string path = "$";
  auto append_key = [&path](std::string_view key) {
    path.append(".\"");
    path.append(key);
    path.push_back('"');
  };
  if (!stored.source) {
    append_key(name);
  } else {
    for (const std::string& segment : *stored.source) append_key(segment);
  }
  return path;
}

std::optional<std::string> extract_scalar_attribute(sql::Connection& conn, std::string_view body,
                                                    std::string_view name, const StoredProjection& stored) {
  return AttributeRowWriter(conn, name, stored).extract(body);
}

sql::SqlResult<void> project_one_attribute(sql::Connection& conn, int64_t write_cursor, std::string_view body,
                                           std::string_view name, const StoredProjection& stored) {
  return AttributeRowWriter(conn, name, stored).project(write_cursor, body);
}

sql::SqlResult<void> project_node_attributes(sql::Connection& conn, int64_t cursor, std::string_view body,
                                             const ProjectionRegistry* registry) {
  sql::SqlResult<ProjectionRegistry> loaded;
  if (registry == nullptr) {
    loaded = load_projection_registry(conn);
    if (!loaded) return std::unexpected(loaded.error());
    registry = &*loaded;
  }
  for (const auto& [name, stored] : *registry) {
    if (auto done = project_one_attribute(conn, cursor, body, name, stored); !done) return done;
  }
  return {};
}

sql::SqlResult<void> backfill_attribute(sql::Connection& conn, std::string_view name,
                                        const StoredProjection& stored) {
  if (!StoredProjection::wants_eav(stored.roles)) return {};
  const std::string path = projection_json_path(name, stored);
  // A path SQLite cannot read gives no value in any body (extract_scalar_attribute).
  if (!conn.query_text("SELECT json_type('{}', ?1)", path)) return {};
  // The rows after the last one there now are this backfill's.
  auto last = conn.query_int64("SELECT COALESCE(MAX(rowid), 0) FROM canonical_attributes");
  if (!last) return std::unexpected(last.error());
  // One statement over every current active row: SQLite reads each body once and parses
  // it once for the three JSON functions, so a large body is held about twice (its text
  // and its parse), never copied out of SQLite.
  if (auto done = conn.execute(kBackfillSql, name, path); !done) return std::unexpected(done.error());
  if (!(stored.has_role(ProjectionRole::Searchable) && stored.fts_declared)) return {};
  if (auto done = conn.execute(kBackfillIndexedSql, name, last->value_or(0)); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

sql::SqlResult<void> clear_attribute_projection(sql::Connection& conn, std::string_view name) {
  if (auto done = conn.execute("DELETE FROM property_search_index WHERE attr_name = ?1", name); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = conn.execute("DELETE FROM canonical_attributes WHERE attr_name = ?1", name); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

sql::SqlResult<void> rederive_projections_on_boot(sql::Connection& conn) {
  auto registry = load_projection_registry(conn);
  if (!registry) return std::unexpected(registry.error());
  if (registry->empty()) return {};
  auto tx = sql::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  for (const auto& [name, stored] : *registry) {
    // Every entry is cleared, also one whose roles produce no rows.
    if (auto done = clear_attribute_projection(conn, name); !done) return done;
    if (auto done = backfill_attribute(conn, name, stored); !done) return done;
  }
  return tx->commit();
}

sql::SqlResult<bool> nested_projection_terminal_is_composite(sql::Connection& conn, std::string_view body,
                                                             std::string_view projection_name,
                                                             const StoredProjection& stored) {
  if (!stored.source) return false;
  auto type = conn.query_text("SELECT CASE WHEN json_valid(?1) THEN json_type(?1, ?2) END", body,
                              projection_json_path(projection_name, stored));
  if (!type) return std::unexpected(type.error());
  return *type == "object" || *type == "array";
}

std::string composite_source_refusal(std::string_view name, const StoredProjection& stored) {
  std::string path;
  for (const std::string& segment : stored.source.value_or(std::vector<std::string>{})) {
    path += (path.empty() ? "" : ".") + segment;
  }
  return "\"body\" holds an object or an array at " + quote_escaped(path) + ", the source path of projection " +
         quote_escaped(name) + ", which takes a single value there";
}

Result<void> validate_nested_projection_sources_for_body(sql::Connection& conn, std::string_view body) {
  auto registry = load_projection_registry(conn);
  if (!registry) return fail_storage(registry.error(), conn);
  for (const auto& [name, stored] : *registry) {
    auto composite = nested_projection_terminal_is_composite(conn, body, name, stored);
    if (!composite) return fail_storage(composite.error(), conn);
    if (*composite) return fail(ErrorCode::WriteValidationError);
  }
  return {};
}

}  // namespace korvane
