// The check that every open makes of the stored projection registry before anything is
// derived from it: each row must be one that a configuration could have stored. A file
// that another program changed may hold anything there (an empty or undecodable source, a
// name no configuration accepts, more filterable projections than the vector table can
// take), and such a row would otherwise fail every write, or the open, with words that
// name neither the row nor what is wrong with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// What is wrong with the registry, and which rows to take out.
struct UnsoundProjectionRegistry {
  // "projection \"x\" (rowid 3): its source path is empty, ..." (stored values cut short).
  std::string problem;
  // The statement that removes the offending rows.
  std::string removal;
};

// The first rule the stored rows break, in rowid order (then the number of filterable
// projections), or nothing when every row is sound; an SQLite failure as such. Empty when
// the table does not exist.
sql::SqlResult<std::optional<UnsoundProjectionRegistry>> find_unsound_projection_registry(sql::Connection& conn);

// The open's refusal of an unsound registry: a corruption of the schema stage that names
// the table, the projection, the rule and how to remove the row.
Corruption unsound_projection_registry_corruption(const UnsoundProjectionRegistry& unsound);

}  // namespace korvane
