// The JSON Schema check of operational payloads, over our own validator.
#include "engine/write/write_validation.h"
#include "platform/json_schema/json_schema.h"

namespace korvane {

Result<void> validate_payload(std::string_view schema_text, std::string_view payload_text,
                              const json_schema::StopCheck& stop) {
  const auto refused = [](std::string reason) {
    return fail(EngineError::with_detail(ErrorCode::SchemaValidationError, std::move(reason)));
  };
  auto schema = parse_json(schema_text);
  if (!schema) return refused("the collection's schema is not valid JSON (" + json_error(schema_text) + ")");
  auto payload = parse_json(payload_text);
  if (!payload) return refused("\"body\" is not valid JSON (" + json_error(payload_text) + ")");
  // Compiled afresh for every record; nothing is cached between items or batches.
  auto compiled = json_schema::compile(std::move(*schema));
  if (!compiled) {
    return refused("the collection's schema cannot be checked against: " + describe_schema_error(compiled.error()));
  }
  if (auto valid = compiled->validate(*payload, stop); !valid) {
    return refused("\"body\" does not match the collection's schema: " + describe_schema_errors(valid.error()));
  }
  return {};
}

}  // namespace korvane
