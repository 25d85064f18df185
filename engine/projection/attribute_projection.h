// Attribute projections: scalar values read from node bodies at each declared
// projection's JSON path, stored in canonical_attributes (filters) and, for searchable
// projections with a full-text sub-target, in property_search_index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "engine/projection/projection_registry.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// Non-empty valid UTF-8 without a double quote, a backslash or a control character
// (U+0000-U+001F, U+007F-U+009F). The rule for projection names, drop names and every
// segment of a source path.
bool is_valid_attribute_name(std::string_view text);

// $."name" without a source; $."seg1"."seg2"... with one.
std::string projection_json_path(std::string_view name, const StoredProjection& stored);

// The stored text of the scalar at the projection's path: "true"/"false", a string's
// content, a number's SQLite text form; nothing for null, objects, arrays, a missing
// path or a body that is not JSON. Never fails: a failing query reads as no value.
std::optional<std::string> extract_scalar_attribute(sql::Connection& conn, std::string_view body,
                                                    std::string_view name, const StoredProjection& stored);

// The rows of one projection for one node row (none unless filterable or searchable).
sql::SqlResult<void> project_one_attribute(sql::Connection& conn, int64_t write_cursor, std::string_view body,
                                           std::string_view name, const StoredProjection& stored);

// The rows of every declared projection for one node row, in name order.
// `registry`, when given, is the registry as loaded under the same writer hold (a batch
// loads it once); otherwise it is read here.
sql::SqlResult<void> project_node_attributes(sql::Connection& conn, int64_t cursor, std::string_view body,
                                             const ProjectionRegistry* registry = nullptr);

// Projects one projection over every current active node row, in one statement that never
// copies a body out of SQLite: the memory it holds grows neither with the number of rows
// nor, beyond about twice the largest body (its text and its parse), with their size.
sql::SqlResult<void> backfill_attribute(sql::Connection& conn, std::string_view name,
                                        const StoredProjection& stored);

// Deletes every row of one projection from both attribute tables.
sql::SqlResult<void> clear_attribute_projection(sql::Connection& conn, std::string_view name);

// Rebuilds every projection's rows from the canonical rows, in one transaction of its
// own (none when the registry is empty).
sql::SqlResult<void> rederive_projections_on_boot(sql::Connection& conn);

// True when the projection has a source and the body holds an object or an array there.
// The refusal of such a body says so in composite_source_refusal's words.
sql::SqlResult<bool> nested_projection_terminal_is_composite(sql::Connection& conn, std::string_view body,
                                                             std::string_view projection_name,
                                                             const StoredProjection& stored);

// Why a body that holds an object or an array at the source path of projection `name` is
// refused: "\"body\" holds an object or an array at \"meta.tags\", the source path of
// projection \"tags\", which takes a single value there".
std::string composite_source_refusal(std::string_view name, const StoredProjection& stored);

// WriteValidationError when the body holds a composite value at any declared source
// path; StorageError when the registry or the check cannot be read.
Result<void> validate_nested_projection_sources_for_body(sql::Connection& conn, std::string_view body);

}  // namespace korvane
