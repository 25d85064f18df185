// What an open makes beside the migration steps, so that a filter costs what it keeps:
//  - an index of each fixed JSON path that list predicates may name: the path's value in
//    the body (path_value_sql: none when the body is not JSON, so that the expression never
//    fails on a body the engine accepts), then the kind; and one of the status in edge
//    bodies. A list of one kind reaches the rows of one value or range through them, and a
//    search's status filter (which names no kind) the rows of one status. The value leads:
//    no index here serves a kind alone, so that a list that reads by kind (this build's or
//    an older one's) keeps the kind index and its order;
//  - the table of batch times: one row per committed write batch, its first and last
//    write cursor and the time it committed (epoch seconds, never below an earlier
//    batch's; none for the rows another build wrote), so that a row's creation time is
//    known and "created after" is a range of cursors; with its index by time.
// None of them changes the schema version: a build that knows nothing of them opens,
// writes, erases and purges the file as before (SQLite keeps the indexes up to date for
// every writer, and their expressions match none of that build's statements; the batch
// times then lack that build's rows, which fall back as batch_times.h says). An open
// makes what the file lacks, or holds otherwise under the same name, each in a
// transaction of its own; on a large file the first open by this version builds the
// indexes once (they read every body).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// One table or index an open makes, with its exact CREATE statement.
struct LookupMadeAtOpen {
  enum class Type { Table, Index };
  Type type;
  std::string name;
  std::string table;  // the table itself, or the table an index is on
  std::string sql;
};

// Everything an open makes beside the migration steps, in the order it makes them.
std::span<const LookupMadeAtOpen> lookups_made_at_open();

// The value at a fixed path ("$.status") as the path indexes hold it, an SQL expression
// of the row's body: json_extract's value when the body is valid JSON, else NULL. A
// statement reads by a path's index when it compares this very text.
std::string path_value_sql(std::string_view path);

// Makes every lookup the file lacks, or holds with another statement under its name (a
// table of batch times that is not as made is made again empty: its rows' times are then
// unknown). Runs on the writer once the file is migrated; its failure is the open's I/O
// error naming the lookup.
OpenResult<void> make_filter_lookups(sql::Connection& writer);

}  // namespace korvane
