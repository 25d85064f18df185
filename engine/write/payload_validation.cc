// The JSON Schema check of operational payloads, over our own validator.
#include "engine/write/write_validation.h"
#include "platform/json_schema/json_schema.h"

namespace korvane {

Result<void> validate_payload(std::string_view schema_text, std::string_view payload_text) {
  auto schema = parse_json(schema_text);
  if (!schema) return fail(ErrorCode::SchemaValidationError);
  auto payload = parse_json(payload_text);
  if (!payload) return fail(ErrorCode::SchemaValidationError);
  // Compiled afresh for every record; nothing is cached between items or batches.
  auto compiled = json_schema::compile(*schema);
  if (!compiled) return fail(ErrorCode::SchemaValidationError);
  if (!compiled->is_valid(*payload)) return fail(ErrorCode::SchemaValidationError);
  return {};
}

}  // namespace korvane
