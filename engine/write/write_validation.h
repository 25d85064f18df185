// The checks every write item passes before its batch's transaction begins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"
#include "engine/write/write_items.h"
#include "platform/json_schema/json_schema.h"

namespace korvane {

// The first failing check decides the error, whose detail says what is wrong with the
// item (naming its fields as the Python item keys do). Reads the database only for
// operational records (their collection's declaration). `stop` is asked now and then
// while a record is checked against its collection's schema; once it answers true the
// check fails (the caller tells that failure by its own reason to stop).
Result<WriteItemClass> validate_write(sql::Connection& writer, const PreparedWrite& item,
                                      const json_schema::StopCheck& stop = {});

// The item as a refusal names it: "node", "node \"id\"", "op_store record \"k\" of
// collection \"c\"", "admin_schema \"c\""...
std::string describe_write_item(const PreparedWrite& item);

// The JSON Schema check of one operational payload; a refusal says where the payload
// fails the schema and which keyword, or which of the validator's limits it reached.
Result<void> validate_payload(std::string_view schema_text, std::string_view payload_text,
                              const json_schema::StopCheck& stop = {});

// True when a "$ref" anywhere in the schema is not a local pointer ("#...").
bool contains_external_ref(std::string_view schema_text);
bool value_contains_external_ref(const nlohmann::json& value);
// The first such "$ref" (depth first, in key order), if any.
std::optional<std::string> first_external_ref(const nlohmann::json& value);

// Edge times must be renderable as ISO-8601 by SQLite (years 0000 to 9999).
Result<void> reject_unrenderable_edge_epoch(std::string_view field, std::optional<int64_t> value);

// Parses JSON without throwing; nullopt when the text is not JSON.
std::optional<nlohmann::json> parse_json(std::string_view text);
// Why text that is not JSON does not parse ("parse error at line 1, column 2: ..."), short.
std::string json_error(std::string_view text);

// The validator's findings in words: where in the schema (or the record) and what.
std::string describe_schema_error(const json_schema::CompileError& error);
std::string describe_schema_errors(const std::vector<json_schema::ValidationError>& errors);

}  // namespace korvane
