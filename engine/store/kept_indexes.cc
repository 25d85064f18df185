#include "engine/store/kept_indexes.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "embedder-api/embedder_error.h"
#include "engine/store/damaged_content.h"
#include "engine/store/open_failure.h"
#include "engine/store/open_probes.h"
#include "schema/schema_shape.h"

namespace korvane {

namespace {

// How many of the values that break a unique index its refusal names.
constexpr int kValuesNamed = 5;

// What a unique index's statement indexes: "CREATE UNIQUE INDEX name ON table(columns)
// WHERE condition", read from the step's own text.
struct Indexed {
  std::string columns;
  std::string condition;  // empty for an index of every row
};

std::optional<Indexed> unique_index_terms(std::string_view sql) {
  const std::string text(sql);
  if (text.find("UNIQUE") == std::string::npos) return std::nullopt;
  const size_t open = text.find('(');
  const size_t close = text.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Indexed terms{text.substr(open + 1, close - open - 1), {}};
  if (const size_t where = text.find(" WHERE ", close); where != std::string::npos) {
    terms.condition = text.substr(where + 7);
  }
  return terms;
}

// The rows that break a unique index: its values held by more than one indexed row, with
// their counts, as a message shows them (at most kValuesNamed, then how many more).
sql::SqlResult<std::string> breaking_values(sql::Connection& conn, const schema::IndexShape& index,
                                            const Indexed& terms) {
  // The statement is made of the step's own names and condition, never of the file's.
  std::string shown_columns;
  std::string where;
  for (size_t at = 0; at <= terms.columns.size();) {
    size_t comma = terms.columns.find(',', at);
    if (comma == std::string::npos) comma = terms.columns.size();
    const std::string column = terms.columns.substr(at, comma - at);
    shown_columns += (shown_columns.empty() ? "quote(" : " || ', ' || quote(") + column + ")";
    where += (where.empty() ? "" : " AND ") + column + " IS NOT NULL";
    at = comma + 1;
  }
  if (!terms.condition.empty()) where += " AND " + terms.condition;
  auto stmt = conn.prepare("SELECT " + shown_columns + ", COUNT(*) FROM " + index.table + " WHERE " + where +
                           " GROUP BY " + terms.columns + " HAVING COUNT(*) > 1");
  if (!stmt) return std::unexpected(stmt.error());
  std::string shown;
  int values = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (++values > kValuesNamed) continue;
    shown += (shown.empty() ? "" : ", ") + stmt->column_text(0) + " (" + std::to_string(stmt->column_int64(1)) +
             " rows)";
  }
  if (values > kValuesNamed) shown += " and " + std::to_string(values - kValuesNamed) + " more";
  return shown;
}

// The kept index as the steps up to `version` make it, when the file lacks it or holds
// another under its name; none otherwise (also when no step up to `version` makes it).
sql::SqlResult<std::optional<schema::IndexShape>> index_to_make(sql::Connection& conn, std::string_view name,
                                                                uint32_t version) {
  auto index = schema::reference_index(name, version);
  if (!index) return std::unexpected(index.error());
  if (!*index) return std::nullopt;
  auto present = schema::index_as_made(conn, **index);
  if (!present) return std::unexpected(present.error());
  if (*present) return std::nullopt;
  return index;
}

}  // namespace

OpenResult<void> refuse_broken_uniqueness(sql::Connection& conn, uint32_t version, const std::string& path) {
  auto objects = schema::reference_objects(version);
  if (!objects) return check_unreadable(objects.error());
  for (const auto& [name, object] : **objects) {
    if (object.type != "index" || !unique_index_terms(object.sql)) continue;
    auto index = index_to_make(conn, name, version);
    if (!index) return check_unreadable(index.error());
    if (!*index) continue;
    auto terms = unique_index_terms((*index)->sql);
    if (!terms) continue;
    auto breaking = breaking_values(conn, **index, *terms);
    if (!breaking) {
      if (auto failed = check_unreadable(breaking.error()); !failed) return failed;
      continue;
    }
    if (breaking->empty()) continue;
    std::string rows = "rows of " + (*index)->table;
    if (!terms->condition.empty()) rows += " where " + terms->condition;
    return std::unexpected(damaged_content(
        path, "lacks the unique index " + std::string(name) + " (another program dropped or replaced it), and " +
                  rows + " now hold one " + terms->columns + " more than once: " + *breaking +
                  ". korvane keeps one current version of each; reads and searches would return several. Keep one "
                  "of each such set of rows (delete the others, or put back the file from before the change), and "
                  "open it again"));
  }
  return {};
}

OpenResult<void> restore_kept_indexes(sql::Connection& writer, uint32_t version) {
  auto objects = schema::reference_objects(version);
  if (!objects) return fail_open_step("could not read korvane's indexes", objects.error());
  auto present = writer.query_texts("SELECT lower(name) FROM main.sqlite_schema WHERE type = 'index'");
  if (!present) return fail_open_step("could not read the file's indexes", present.error());
  const std::set<std::string> held(present->begin(), present->end());
  for (const auto& [name, object] : **objects) {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (object.type != "index" || held.contains(key)) continue;
    auto made = [&]() -> sql::SqlResult<void> {
      auto tx = sql::Transaction::begin(writer, "BEGIN IMMEDIATE");
      if (!tx) return std::unexpected(tx.error());
      if (auto ok = writer.execute_batch(object.sql); !ok) return ok;
      return tx->commit();
    }();
    if (!made && failure_outside_the_file(made.error())) {
      return fail_open_step("could not make the index " + name + " again", made.error());
    }
    if (!made) return open_io("could not make the index " + name + " again: " + made.error().message);
  }
  return {};
}

}  // namespace korvane
