// The checks every write item passes before its batch's transaction begins.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"
#include "engine/write/write_items.h"

namespace korvane {

// The first failing check decides the error. Reads the database only for operational
// records (their collection's declaration).
Result<WriteItemClass> validate_write(sql::Connection& writer, const PreparedWrite& item);

// The JSON Schema check of one operational payload.
Result<void> validate_payload(std::string_view schema_text, std::string_view payload_text);

// True when a "$ref" anywhere in the schema is not a local pointer ("#...").
bool contains_external_ref(std::string_view schema_text);
bool value_contains_external_ref(const nlohmann::json& value);

// Edge times must be renderable as ISO-8601 by SQLite (years 0000 to 9999).
Result<void> reject_unrenderable_edge_epoch(std::string_view field, std::optional<int64_t> value);

// Parses JSON without throwing; nullopt when the text is not JSON.
std::optional<nlohmann::json> parse_json(std::string_view text);

}  // namespace korvane
