#include "schema/schema_shape.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

namespace korvane::schema {

namespace {

// How many names a list in a finding shows before "and N more".
constexpr size_t kNamesShown = 6;

struct TableShape {
  std::string name;
  std::string type;    // "table" or "view", as sqlite_schema says
  std::string module;  // a virtual table's module, in lower case; empty for an ordinary table
  std::vector<std::string> columns;
  friend bool operator==(const TableShape&, const TableShape&) = default;
};

// "a", "a and b", "a, b and c", "a, b, c, d, e, f and 3 more".
std::string name_list(const std::vector<std::string>& names) {
  const size_t shown = std::min(names.size(), kNamesShown);
  std::string text;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) text += i + 1 == shown && shown == names.size() ? " and " : ", ";
    text += names[i];
  }
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The module a "CREATE VIRTUAL TABLE ... USING module(...)" statement names; empty for any
// other statement.
std::string virtual_module(const std::string& create_sql) {
  const std::string text = lower(create_sql);
  if (!text.starts_with("create virtual table")) return {};
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  for (size_t at = text.find("using"); at != std::string::npos; at = text.find("using", at + 1)) {
    if (at == 0 || !is_space(text[at - 1]) || at + 5 >= text.size() || !is_space(text[at + 5])) continue;
    size_t begin = at + 5;
    while (begin < text.size() && is_space(text[begin])) ++begin;
    size_t end = begin;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    return text.substr(begin, end - begin);
  }
  return {};
}

sql::SqlResult<std::vector<std::string>> column_names(sql::Connection& conn, const std::string& table) {
  return conn.query_texts("SELECT name FROM pragma_table_info(?1, 'main') ORDER BY cid", table);
}

// The tables and views of the main schema in the order they were made (SQLite's own left
// out), without their columns.
sql::SqlResult<std::vector<TableShape>> schema_entries(sql::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT name, type, sql FROM main.sqlite_schema WHERE type IN ('table', 'view') "
      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<TableShape> entries;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return entries;
    entries.push_back(TableShape{stmt->column_text(0), stmt->column_text(1), virtual_module(stmt->column_text(2)), {}});
  }
}

// What the steps of `registry` up to `version` create: their tables, in the order they
// stand in the schema table, with their columns, and their indexes, by name.
struct Reference {
  std::vector<TableShape> tables;
  std::map<std::string, IndexShape, std::less<>> indexes;
  std::shared_ptr<const StoredObjects> objects;
};

// The indexes of the schema's own statements (SQLite's own left out), by name.
sql::SqlResult<std::map<std::string, IndexShape, std::less<>>> index_entries(sql::Connection& conn) {
  auto stmt = conn.prepare("SELECT name, tbl_name, sql FROM main.sqlite_schema WHERE type = 'index' AND sql IS NOT NULL");
  if (!stmt) return std::unexpected(stmt.error());
  std::map<std::string, IndexShape, std::less<>> indexes;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return indexes;
    IndexShape index{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)};
    indexes.emplace(index.name, std::move(index));
  }
}

// Every object of the schema with a statement of its own (SQLite's own tables left out),
// with the columns of each table; `shadow` names the shadow tables.
sql::SqlResult<std::shared_ptr<const StoredObjects>> stored_objects(sql::Connection& conn,
                                                                   const std::vector<std::string>& shadow) {
  auto stmt = conn.prepare(
      "SELECT type, name, tbl_name, sql FROM main.sqlite_schema WHERE sql IS NOT NULL "
      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  if (!stmt) return std::unexpected(stmt.error());
  auto objects = std::make_shared<StoredObjects>();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    StoredObject object{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3), {},
                        false};
    object.shadow = std::find(shadow.begin(), shadow.end(), object.name) != shadow.end();
    objects->emplace(object.name, std::move(object));
  }
  for (auto& [name, object] : *objects) {
    if (object.type != "table") continue;
    auto columns = column_names(conn, name);
    if (!columns) return std::unexpected(columns.error());
    object.columns = std::move(*columns);
  }
  return objects;
}

// The tables and indexes the steps create, from the steps run on an empty database in
// memory. A virtual table's shadow tables are its module's business and are left out.
sql::SqlResult<Reference> build_reference(std::span<const MigrationStep> registry, uint32_t version) {
  auto conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(conn.error());
  for (const MigrationStep& step : registry) {
    if (step.version > version) break;
    if (auto applied = apply_one(*conn, step); !applied) return std::unexpected(applied.error());
  }
  auto shadow = conn->query_texts("SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'shadow'");
  if (!shadow) return std::unexpected(shadow.error());
  auto tables = schema_entries(*conn);
  if (!tables) return std::unexpected(tables.error());
  std::erase_if(*tables, [&shadow](const TableShape& table) {
    return std::find(shadow->begin(), shadow->end(), table.name) != shadow->end();
  });
  for (TableShape& table : *tables) {
    auto columns = column_names(*conn, table.name);
    if (!columns) return std::unexpected(columns.error());
    table.columns = std::move(*columns);
  }
  auto indexes = index_entries(*conn);
  if (!indexes) return std::unexpected(indexes.error());
  auto objects = stored_objects(*conn, *shadow);
  if (!objects) return std::unexpected(objects.error());
  return Reference{std::move(*tables), std::move(*indexes), std::move(*objects)};
}

// The reference of one registry and version, built once per process.
sql::SqlResult<std::shared_ptr<const Reference>> reference(std::span<const MigrationStep> registry, uint32_t version) {
  using Key = std::tuple<const MigrationStep*, size_t, uint32_t>;
  static std::mutex mutex;
  static std::map<Key, std::shared_ptr<const Reference>> built;
  std::lock_guard guard(mutex);
  const Key key{registry.data(), registry.size(), version};
  if (auto found = built.find(key); found != built.end()) return found->second;
  auto made = build_reference(registry, version);
  if (!made) return std::unexpected(made.error());
  auto shared = std::make_shared<const Reference>(std::move(*made));
  built.emplace(key, shared);
  return shared;
}

// The statement's words, lower case, blanks left out: two statements that differ only in
// case and blanks compare equal.
std::string statement_key(std::string_view sql) {
  std::string key;
  for (char c : sql) {
    if (!std::isspace(static_cast<unsigned char>(c))) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return key;
}

std::string kind_of(const TableShape& table) {
  if (table.type != "table") return "a " + table.type;
  if (table.module.empty()) return "an ordinary table";
  return "a virtual table of the module " + table.module;
}

// What is wrong with a table present under an expected name; empty when nothing is.
sql::SqlResult<std::string> table_finding(sql::Connection& conn, const TableShape& expected, TableShape& found) {
  if (found.type != expected.type || found.module != expected.module) {
    return found.name + " is " + kind_of(found) + ", where korvane's is " + kind_of(expected);
  }
  auto columns = column_names(conn, found.name);
  if (!columns) return std::unexpected(columns.error());
  found.columns = std::move(*columns);
  if (!expected.module.empty()) {
    if (found.columns == expected.columns) return std::string();
    return found.name + " has the columns " + name_list(found.columns) + ", where korvane's has " +
           name_list(expected.columns);
  }
  std::vector<std::string> lacking;
  for (const std::string& column : expected.columns) {
    if (std::find(found.columns.begin(), found.columns.end(), column) == found.columns.end()) {
      lacking.push_back(column);
    }
  }
  if (lacking.empty()) return std::string();
  return found.name + " lacks the column" + (lacking.size() > 1 ? "s " : " ") + name_list(lacking) +
         (found.columns.empty() ? std::string() : " (it has " + name_list(found.columns) + ")");
}

}  // namespace

std::string ShapeMismatch::describe() const {
  std::vector<std::string> parts;
  if (!missing_tables.empty()) {
    parts.push_back("it lacks the table" + std::string(missing_tables.size() > 1 ? "s " : " ") +
                    name_list(missing_tables));
  }
  const size_t shown = std::min(other_tables.size(), kNamesShown);
  parts.insert(parts.end(), other_tables.begin(), other_tables.begin() + static_cast<std::ptrdiff_t>(shown));
  if (other_tables.size() > shown) {
    parts.push_back("and " + std::to_string(other_tables.size() - shown) + " more of its tables differ");
  }
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

sql::SqlResult<std::optional<ShapeMismatch>> check_schema_shape(sql::Connection& conn, uint32_t version,
                                                               std::span<const MigrationStep> registry) {
  if (version == 0) return std::nullopt;
  auto expected = reference(registry, version);
  if (!expected) return std::unexpected(expected.error());
  auto entries = schema_entries(conn);
  if (!entries) return std::unexpected(entries.error());
  std::map<std::string_view, TableShape*> present;
  for (TableShape& entry : *entries) present.emplace(entry.name, &entry);
  ShapeMismatch mismatch{version, {}, {}};
  for (const TableShape& table : (*expected)->tables) {
    auto found = present.find(table.name);
    if (found == present.end()) {
      mismatch.missing_tables.push_back(table.name);
      continue;
    }
    auto finding = table_finding(conn, table, *found->second);
    if (!finding) return std::unexpected(finding.error());
    if (!finding->empty()) mismatch.other_tables.push_back(std::move(*finding));
  }
  if (mismatch.missing_tables.empty() && mismatch.other_tables.empty()) return std::nullopt;
  return mismatch;
}

namespace {

// Whether two references hold the same tables, whatever their order in the schema table
// (a step that makes a table anew moves it to the end).
bool same_tables(std::vector<TableShape> a, std::vector<TableShape> b) {
  const auto by_name = [](const TableShape& x, const TableShape& y) { return x.name < y.name; };
  std::sort(a.begin(), a.end(), by_name);
  std::sort(b.begin(), b.end(), by_name);
  return a == b;
}

// Among `range`, the versions whose indexes (as their steps make them) the file holds,
// while it holds none of those only the other versions of the range make; nothing when
// no version of the range fits (an index was dropped or added by hand).
sql::SqlResult<std::optional<ShapeVersions>> versions_of_indexes(sql::Connection& conn,
                                                                std::span<const MigrationStep> registry,
                                                                ShapeVersions range) {
  std::map<std::string, IndexShape, std::less<>> named;  // every index of the range
  std::vector<std::shared_ptr<const Reference>> references;
  for (uint32_t version = range.low; version <= range.high; ++version) {
    auto made = reference(registry, version);
    if (!made) return std::unexpected(made.error());
    for (const auto& [name, index] : (*made)->indexes) named.try_emplace(name, index);
    references.push_back(*made);
  }
  std::set<std::string, std::less<>> held;
  for (const auto& [name, index] : named) {
    auto present = index_as_made(conn, index);
    if (!present) return std::unexpected(present.error());
    if (*present) held.insert(name);
  }
  std::optional<ShapeVersions> fitting;
  for (uint32_t version = range.low; version <= range.high; ++version) {
    const auto& indexes = references[version - range.low]->indexes;
    const bool fits = std::all_of(named.begin(), named.end(), [&](const auto& entry) {
      return indexes.contains(entry.first) == held.contains(entry.first);
    });
    if (!fits) continue;
    if (!fitting) fitting = ShapeVersions{version, version};
    fitting->high = version;
  }
  return fitting;
}

}  // namespace

sql::SqlResult<std::optional<ShapeVersions>> versions_of_shape(sql::Connection& conn,
                                                              std::span<const MigrationStep> registry) {
  std::optional<ShapeVersions> found;
  for (auto step = registry.rbegin(); step != registry.rend() && !found; ++step) {
    auto mismatch = check_schema_shape(conn, step->version, registry);
    if (!mismatch) return std::unexpected(mismatch.error());
    if (!*mismatch) found = ShapeVersions{step->version, step->version};
  }
  if (!found) return std::nullopt;
  auto high = reference(registry, found->high);
  if (!high) return std::unexpected(high.error());
  while (found->low > 1) {
    auto before = reference(registry, found->low - 1);
    if (!before) return std::unexpected(before.error());
    if (!same_tables((*before)->tables, (*high)->tables)) break;
    --found->low;
  }
  if (found->low == found->high) return found;
  // The indexes the steps make may tell apart what the tables do not: the versions whose
  // indexes the file holds, and none that only others make.
  auto indexed = versions_of_indexes(conn, registry, *found);
  if (!indexed) return std::unexpected(indexed.error());
  if (*indexed) found = **indexed;
  return found;
}

sql::SqlResult<std::shared_ptr<const StoredObjects>> reference_objects(uint32_t version,
                                                                      std::span<const MigrationStep> registry) {
  auto expected = reference(registry, version);
  if (!expected) return std::unexpected(expected.error());
  return (*expected)->objects;
}

sql::SqlResult<std::optional<IndexShape>> reference_index(std::string_view name, uint32_t version,
                                                          std::span<const MigrationStep> registry) {
  auto expected = reference(registry, version);
  if (!expected) return std::unexpected(expected.error());
  auto found = (*expected)->indexes.find(name);
  if (found == (*expected)->indexes.end()) return std::nullopt;
  return found->second;
}

sql::SqlResult<bool> index_as_made(sql::Connection& conn, const IndexShape& index) {
  auto stmt = conn.prepare("SELECT tbl_name, sql FROM main.sqlite_schema WHERE type = 'index' AND name = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, index.name); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || stmt->column_is_null(1)) return false;
  return stmt->column_text(0) == index.table && statement_key(stmt->column_text(1)) == statement_key(index.sql);
}

}  // namespace korvane::schema
