/*
 * Reads the name and table of every trigger in sqlite_schema in name order, keeps those whose
 * table the engine owns, and turns any it keeps into one damaged_content refusal. A table counts
 * as the engine's when schema::is_engine_table accepts it, or when its name is one of
 * kVirtualTables followed by an underscore and at least one more character. The refusal names at
 * most kTriggersNamed triggers with a DROP TRIGGER statement for each, and counts the rest.
 */
#include "engine/store/foreign_triggers.h"

#include <vector>

#include "embedder-api/embedder_error.h"
#include "engine/store/damaged_content.h"
#include "engine/store/open_probes.h"
#include "schema/migration_runner.h"

namespace korvane {

namespace {

// The engine's virtual tables, whose modules keep their rows in tables named after them
// ("search_index_content", "vector_default_chunks", ...).
constexpr std::string_view kVirtualTables[] = {"search_index", "search_index_v2", "search_index_edges",
                                               "property_search_index", "vector_default"};

bool is_engine_owned(std::string_view table) {
  if (schema::is_engine_table(table)) return true;
  for (std::string_view owner : kVirtualTables) {
    // The size test needs at least one character after the underscore: "search_index_content" (20
    // > 13) passes, while "search_index" and "search_index_" do not. "search_index_v2_data"
    // already passes on "search_index", because its character at position 12 is '_'.
    if (table.size() > owner.size() + 1 && table.starts_with(owner) && table[owner.size()] == '_') return true;
  }
  return false;
}

// How many triggers the refusal names (with the statements that drop them).
constexpr size_t kTriggersNamed = 10;

struct Trigger {
  std::string name;
  std::string table;
};

}  // namespace

OpenResult<void> refuse_foreign_triggers(sql::Connection& conn, const std::string& path) {
  auto stmt = conn.prepare("SELECT name, tbl_name FROM main.sqlite_schema WHERE type = 'trigger' ORDER BY name");
  if (!stmt) return check_unreadable(stmt.error());
  std::vector<Trigger> found;
  for (;;) {
    auto row = stmt->step();
    if (!row) return check_unreadable(row.error());
    if (!*row) break;
    Trigger trigger{stmt->column_text(0), stmt->column_text(1)};
    if (is_engine_owned(trigger.table)) found.push_back(std::move(trigger));
  }
  if (found.empty()) return {};
  std::string named;
  std::string drops;
  // Only the first kTriggersNamed in name order are named and dropped, so with 13 the message
  // names 10 and adds " and 3 more". sql_identifier quotes names for the command, and
  // quote_escaped quotes them for the message.
  for (size_t i = 0; i < found.size() && i < kTriggersNamed; ++i) {
    named += (named.empty() ? "" : ", ") + quote_escaped(found[i].name) + " on " + found[i].table;
    drops += (drops.empty() ? "" : " ") + std::string("DROP TRIGGER ") + sql_identifier(found[i].name) + ";";
  }
  if (found.size() > kTriggersNamed) named += " and " + std::to_string(found.size() - kTriggersNamed) + " more";
  const bool one = found.size() == 1;
  return std::unexpected(damaged_content(
      path, std::string("carries ") + (one ? "a trigger" : std::to_string(found.size()) + " triggers") +
                " on korvane's tables that korvane did not create (it creates none): " + named + ". " +
                (one ? "It" : "Each") +
                " would run inside korvane's own statements, where it can keep what an erasure removes or change "
                "rows behind its back. If you added " + (one ? "it" : "them") + " and do not need " +
                (one ? "it" : "them") + ", drop " + (one ? "it" : "them") + " (sqlite3 " + quote_escaped(path) +
                " '" + drops + "') and open the file again"));
}

}  // namespace korvane
