/*
 * Builds, once per process, the list of tables and indexes an open makes beside the migration
 * steps, and makes on the writer each one the file does not hold exactly as listed. make_lookups
 * fixes the order: the batch-times table, then its index, then one index per node path, then the
 * edge status index. make_filter_lookups walks that list, checks each entry with held_as_made, and
 * rebuilds only the mismatched ones through make_one. It stops at the first failure, and entries
 * made before that stay committed.
 */
#include "engine/store/filter_lookups.h"

#include <vector>
#include <string>

#include "engine/store/damaged_content.h"
#include "engine/store/open_failure.h"
#include "schema/schema_shape.h"

namespace korvane {

namespace {

using Type = LookupMadeAtOpen::Type;

// The fixed paths of list predicates, and the name each one's index takes.
struct IndexedPath {
  std::string_view name;
  std::string_view path;
};
constexpr IndexedPath kNodePaths[] = {{"status", "$.status"}, {"priority", "$.priority"},
                                      {"created_at", "$.created_at"}, {"tags", "$.tags"},
                                      {"kind", "$.kind"}, {"action_kind", "$.action_kind"}};

std::vector<LookupMadeAtOpen> make_lookups() {
  std::vector<LookupMadeAtOpen> lookups;
  lookups.push_back({Type::Table, "_korvane_batch_times", "_korvane_batch_times",
                     "CREATE TABLE _korvane_batch_times(first_cursor INTEGER PRIMARY KEY, last_cursor INTEGER NOT "
                     "NULL, created_at INTEGER)"});
  lookups.push_back({Type::Index, "_korvane_batch_times_created_at_idx", "_korvane_batch_times",
                     "CREATE INDEX _korvane_batch_times_created_at_idx ON _korvane_batch_times(created_at)"});
  // Each path's value leads, so that no index here serves a kind alone (a list of one
  // kind keeps the order of the kind's index), and a search's status filter, which names
  // no kind, reads the index of the status.
  for (const IndexedPath& indexed : kNodePaths) {
    // For example, "status" gives the index canonical_nodes_status_path_idx.
    const std::string name = "canonical_nodes_" + std::string(indexed.name) + "_path_idx";
    lookups.push_back({Type::Index, name, "canonical_nodes",
                       "CREATE INDEX " + name + " ON canonical_nodes(" + path_value_sql(indexed.path) + ", kind)"});
  }
  lookups.push_back({Type::Index, "canonical_edges_status_path_idx", "canonical_edges",
                     "CREATE INDEX canonical_edges_status_path_idx ON canonical_edges(" + path_value_sql("$.status") +
                         ")"});
  return lookups;
}

std::string_view type_word(Type type) { return type == Type::Table ? "table" : "index"; }

// Whether the file holds the lookup as this version makes it.
sql::SqlResult<bool> held_as_made(sql::Connection& writer, const LookupMadeAtOpen& lookup) {
  const schema::IndexShape shape{lookup.name, lookup.table, lookup.sql};
  return schema::entry_as_made(writer, type_word(lookup.type), shape);
}

sql::SqlResult<void> make_one(sql::Connection& writer, const LookupMadeAtOpen& lookup) {
  // IMMEDIATE takes the write lock before the drop, so the drop and the create land together or
  // not at all.
  auto tx = sql::Transaction::begin(writer, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  // Dropping first lets an entry that holds this name with another definition be replaced.
  const std::string drop = std::string("DROP ") + (lookup.type == Type::Table ? "TABLE" : "INDEX") + " IF EXISTS " +
                           sql_identifier(lookup.name);
  if (auto ok = writer.execute_batch(drop); !ok) return ok;
  if (auto ok = writer.execute_batch(lookup.sql); !ok) return ok;
  return tx->commit();
}

}  // namespace

std::span<const LookupMadeAtOpen> lookups_made_at_open() {
  // Built on the first call only; the language makes this initialisation happen once even across
  // threads.
  static const std::vector<LookupMadeAtOpen> lookups = make_lookups();
  return lookups;
}

std::string path_value_sql(std::string_view path) {
  // For "$.status" this yields CASE WHEN json_valid(body) THEN json_extract(body, '$.status') END.
  // With no ELSE branch, a body that is not JSON gives NULL.
  return "CASE WHEN json_valid(body) THEN json_extract(body, '" + std::string(path) + "') END";
}

OpenResult<void> make_filter_lookups(sql::Connection& writer) {
  for (const LookupMadeAtOpen& lookup : lookups_made_at_open()) {
    const std::string what = std::string(type_word(lookup.type)) + " " + std::string(lookup.name);
    auto held = held_as_made(writer, lookup);
    if (!held) return fail_open_step("could not read the " + what, held.error());
    if (*held) continue;
    auto made = make_one(writer, lookup);
    if (made) continue;
    // A failure from outside the file goes through fail_open_step; any other failure becomes an
    // I/O error that carries SQLite's message.
    if (failure_outside_the_file(made.error())) return fail_open_step("could not make the " + what, made.error());
    return open_io("could not make the " + what + ": " + made.error().message);
  }
  return {};
}

}  // namespace korvane
