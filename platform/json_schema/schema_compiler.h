// Compiles a schema document into a SchemaProgram: picks the draft, checks every keyword of
// every schema in a schema position, compiles regular expressions once each, resolves "$ref"s
// within the document and refuses the rest.
#pragma once

#include <expected>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/json_schema/json_schema.h"
#include "platform/json_schema/schema_program.h"

namespace korvane::json_schema {

// May throw only std::bad_alloc; compile() catches it. The program keeps its own copy of the
// document: taken over from an rvalue, copied otherwise.
std::expected<std::unique_ptr<SchemaProgram>, CompileError> compile_program(const nlohmann::json& schema);
std::expected<std::unique_ptr<SchemaProgram>, CompileError> compile_program(nlohmann::json&& schema);

}  // namespace korvane::json_schema
