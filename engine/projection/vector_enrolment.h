// Which node kinds are vector-indexed, and the source type that partitions the vector
// table for each kind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// True when the kind has an enrolment row in _korvane_vector_kinds.
sql::SqlResult<bool> kind_is_vector_indexed(sql::Connection& conn, std::string_view kind);

// "email", "article", "paper", "meeting", "note", "todo" map to themselves, "doc" to
// "article", "edge_fact" to itself (exact, case-sensitive); any other kind is a
// StorageError without message.
Result<std::string> resolve_source_type(std::string_view kind);

// The kinds of node rows that can carry vectors (row kind "leaf" or "coverage"),
// ascending, without duplicates.
sql::SqlResult<std::vector<std::string>> vector_eligible_node_kinds(sql::Connection& conn);

// The registry table exists and some projection in it declares a vector sub-target.
sql::SqlResult<bool> registry_declares_vector_rows(sql::Connection& conn);

// True when the registry holds a projection with the searchable role and a declared
// vector sub-target: the one condition under which node kinds are enrolled.
sql::SqlResult<bool> vector_projection_declared(sql::Connection& conn);

// Rows of enrolled kinds marked up_to_date without a vector become pending again, and the
// projection cursor moves below the first of them. True when there were any.
sql::SqlResult<bool> reenqueue_stranded_vector_rows(sql::Connection& conn);

// With a vector projection declared: enrols every eligible kind that has a source type
// and re-enqueues stranded rows (the answer); false when nothing is declared. Runs in
// the caller's transaction.
sql::SqlResult<bool> enqueue_declared_vector_backfill(sql::Connection& conn);

// The same in a transaction of its own (none when nothing is declared); true when
// projection work was queued.
sql::SqlResult<bool> boot_graft_declared_vector_backfill(sql::Connection& conn);

// Removes every node-kind enrolment; "edge_fact" and all stored vectors stay.
sql::SqlResult<void> unenrol_registry_vector_node_kinds(sql::Connection& conn);

// Enrols `kinds` and re-enqueues stranded rows in one immediate transaction of its own.
Result<bool> enrol_and_unstrand(sql::Connection& conn, const std::vector<std::string>& kinds);

// Open: when the registry declares vector sub-targets of which none can govern a dense
// arm, node kinds lose their enrolment. True when some were removed.
sql::SqlResult<bool> reconcile_inert_vector_enrolments_on_boot(sql::Connection& conn);

}  // namespace korvane
