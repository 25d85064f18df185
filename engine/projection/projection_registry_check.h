// The rules a projection registry keeps, whoever stored it, in one place:
// configure_projections refuses a request that would break one, and every open refuses a
// stored registry that breaks one, before anything is derived from it. A file that another
// program changed may hold anything there (an empty or undecodable source, a name no
// configuration accepts, more projections than a registry may hold), and such a row would
// otherwise fail every write, or the open, with words that name neither the row nor what is
// wrong with it, or make every open and every write cost what no configuration allows.
//
// A registry holds at most kMaxProjections projections: every open derives the attribute
// rows of each filterable or searchable one from every current node, and every write
// projects each of them from the node it writes, so the count is a factor of both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "engine/projection/projection_registry.h"
#include "platform/sqlite/connection.h"

namespace korvane {

inline constexpr size_t kMaxProjections = 64;

// The rules of one projection, in the order they are checked.
enum class ProjectionRuleBreach : uint8_t {
  InvalidName,                 // empty, or a double quote, backslash or control character
  NoRoles,
  InvalidSource,               // an empty source, or a key that is not a valid name
  SubTargetWithoutSearchable,  // a full-text or vector sub-target needs the searchable role
};

// The first rule the projection `name` breaks, if any.
std::optional<ProjectionRuleBreach> projection_rule_breach(std::string_view name, const StoredProjection& stored);

// The limits of a whole registry: at most kMaxProjections projections, and at most
// kMaxFilterableProjections filterable ones. The limit a registry of `projections`
// projections, `filterable` of them filterable, goes past, if any.
enum class RegistryLimit : uint8_t { Projections, Filterable };
std::optional<RegistryLimit> registry_limit_breach(size_t projections, size_t filterable);

// The words of a limit's refusal: "at most 64 projections fit one registry (...)".
std::string registry_limit_words(RegistryLimit limit);

// What is wrong with the registry, and which rows to take out.
struct UnsoundProjectionRegistry {
  // "projection \"x\" (rowid 3): its source path is empty, ..." (stored values cut short).
  std::string problem;
  // The statement that removes the offending rows.
  std::string removal;
};

// The first rule the stored rows break, in rowid order, then the limits, or nothing when
// every row is sound (a sub-target without the searchable role is not refused here: such a
// row governs nothing, and the open reconciles what it left); an SQLite failure as such. Empty when the table does not exist. A
// registry past the count of projections is refused having read only that many rows and
// counted the rest.
sql::SqlResult<std::optional<UnsoundProjectionRegistry>> find_unsound_projection_registry(sql::Connection& conn);

// The open's refusal of an unsound registry: a corruption of the schema stage that names
// the table, the projection, the rule and how to remove the row.
Corruption unsound_projection_registry_corruption(const UnsoundProjectionRegistry& unsound);

}  // namespace korvane
