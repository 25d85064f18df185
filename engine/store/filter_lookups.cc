#include "engine/store/filter_lookups.h"

#include <array>
#include <string>

#include "engine/store/damaged_content.h"
#include "engine/store/open_failure.h"
#include "schema/schema_shape.h"

namespace korvane {

namespace {

using Type = LookupMadeAtOpen::Type;

constexpr std::array<LookupMadeAtOpen, 9> kLookups = {{
    {Type::Table, "_korvane_batch_times", "_korvane_batch_times",
     "CREATE TABLE _korvane_batch_times(first_cursor INTEGER PRIMARY KEY, last_cursor INTEGER NOT NULL, "
     "created_at INTEGER)"},
    {Type::Index, "_korvane_batch_times_created_at_idx", "_korvane_batch_times",
     "CREATE INDEX _korvane_batch_times_created_at_idx ON _korvane_batch_times(created_at)"},
    // Each path's value leads, so that no index here serves a kind alone (a list of one
    // kind keeps the order of the kind's index), and a search's status filter, which names
    // no kind, reads the index of the status.
    {Type::Index, "canonical_nodes_status_path_idx", "canonical_nodes",
     "CREATE INDEX canonical_nodes_status_path_idx ON canonical_nodes(CASE WHEN json_valid(body) THEN "
     "json_extract(body, '$.status') END, kind)"},
    {Type::Index, "canonical_nodes_priority_path_idx", "canonical_nodes",
     "CREATE INDEX canonical_nodes_priority_path_idx ON canonical_nodes(CASE WHEN json_valid(body) THEN "
     "json_extract(body, '$.priority') END, kind)"},
    {Type::Index, "canonical_nodes_created_at_path_idx", "canonical_nodes",
     "CREATE INDEX canonical_nodes_created_at_path_idx ON canonical_nodes(CASE WHEN json_valid(body) THEN "
     "json_extract(body, '$.created_at') END, kind)"},
    {Type::Index, "canonical_nodes_tags_path_idx", "canonical_nodes",
     "CREATE INDEX canonical_nodes_tags_path_idx ON canonical_nodes(CASE WHEN json_valid(body) THEN "
     "json_extract(body, '$.tags') END, kind)"},
    {Type::Index, "canonical_nodes_kind_path_idx", "canonical_nodes",
     "CREATE INDEX canonical_nodes_kind_path_idx ON canonical_nodes(CASE WHEN json_valid(body) THEN "
     "json_extract(body, '$.kind') END, kind)"},
    {Type::Index, "canonical_nodes_action_kind_path_idx", "canonical_nodes",
     "CREATE INDEX canonical_nodes_action_kind_path_idx ON canonical_nodes(CASE WHEN json_valid(body) THEN "
     "json_extract(body, '$.action_kind') END, kind)"},
    {Type::Index, "canonical_edges_status_path_idx", "canonical_edges",
     "CREATE INDEX canonical_edges_status_path_idx ON canonical_edges(CASE WHEN json_valid(body) THEN "
     "json_extract(body, '$.status') END)"},
}};

std::string_view type_word(Type type) { return type == Type::Table ? "table" : "index"; }

// Whether the file holds the lookup as this version makes it.
sql::SqlResult<bool> held_as_made(sql::Connection& writer, const LookupMadeAtOpen& lookup) {
  const schema::IndexShape shape{std::string(lookup.name), std::string(lookup.table), std::string(lookup.sql)};
  return schema::entry_as_made(writer, type_word(lookup.type), shape);
}

sql::SqlResult<void> make_one(sql::Connection& writer, const LookupMadeAtOpen& lookup) {
  auto tx = sql::Transaction::begin(writer, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  const std::string drop = std::string("DROP ") + (lookup.type == Type::Table ? "TABLE" : "INDEX") + " IF EXISTS " +
                           sql_identifier(lookup.name);
  if (auto ok = writer.execute_batch(drop); !ok) return ok;
  if (auto ok = writer.execute_batch(lookup.sql); !ok) return ok;
  return tx->commit();
}

}  // namespace

std::span<const LookupMadeAtOpen> lookups_made_at_open() { return kLookups; }

std::string path_value_sql(std::string_view path) {
  return "CASE WHEN json_valid(body) THEN json_extract(body, '" + std::string(path) + "') END";
}

OpenResult<void> make_filter_lookups(sql::Connection& writer) {
  for (const LookupMadeAtOpen& lookup : kLookups) {
    const std::string what = std::string(type_word(lookup.type)) + " " + std::string(lookup.name);
    auto held = held_as_made(writer, lookup);
    if (!held) return fail_open_step("could not read the " + what, held.error());
    if (*held) continue;
    auto made = make_one(writer, lookup);
    if (made) continue;
    if (failure_outside_the_file(made.error())) return fail_open_step("could not make the " + what, made.error());
    return open_io("could not make the " + what + ": " + made.error().message);
  }
  return {};
}

}  // namespace korvane
