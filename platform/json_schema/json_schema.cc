/*
 * Public entry points of the validator: they wrap compile_program and evaluate so that no
 * exception leaves compile(), validate() or is_valid(). Every location and message is passed
 * through sanitize_utf8 before it is returned. A compiled program is held by a shared_ptr, so
 * copies of a CompiledSchema share it. validate() asks evaluate to collect errors, while
 * is_valid() stops at the first one. A thrown failure becomes a single error naming an internal
 * failure, or an empty error when even that cannot be built.
 */
#include "platform/json_schema/json_schema.h"

#include <exception>
#include <new>

#include "platform/json_schema/schema_compiler.h"
#include "platform/json_schema/schema_evaluator.h"
#include "platform/json_schema/schema_program.h"
#include "platform/text/utf8.h"

namespace korvane::json_schema {

using namespace korvane::text;

namespace {

// The longest location a message gives whole (a key of megabytes is cut, with its length).
constexpr size_t kLocationLimit = 200;

// Schemas and instances built in memory may hold strings that are not UTF-8; messages never do.
std::string location_text(const std::string& location) { return sanitize_utf8(excerpt(location, kLocationLimit)); }

// The location is cut to kLocationLimit before it is sanitized, so a huge key cannot make the
// message huge.
CompileError sanitized(CompileError error) { return {location_text(error.schema_location), sanitize_utf8(error.message)}; }

void sanitize(std::vector<ValidationError>& errors) {
  for (ValidationError& error : errors) {
    error.instance_location = location_text(error.instance_location);
    error.schema_location = location_text(error.schema_location);
    error.message = sanitize_utf8(error.message);
  }
}

std::string internal_failure_message(std::string_view what) {
  return "internal failure of the schema validator: " + std::string(what);
}

// Both compile overloads use this helper. They pass make because the CompiledSchema constructor is
// private and only they are its friends.
template <class Schema>
std::expected<CompiledSchema, CompileError> compile_any(Schema&& schema, auto make) noexcept {
  try {
    auto program = compile_program(std::forward<Schema>(schema));
    if (!program) return std::unexpected(sanitized(std::move(program.error())));
    return make(std::shared_ptr<const SchemaProgram>(std::move(*program)));
  } catch (const std::exception& e) {
    // Building the message can itself throw, for example when memory runs out. Control then falls
    // through to an empty CompileError below.
    try {
      return std::unexpected(CompileError{"", internal_failure_message(e.what())});
    } catch (...) {
    }
  } catch (...) {
  }
  return std::unexpected(CompileError{});
}

}  // namespace

// For example, "schema /properties/a: <message>", or "schema: <message>" at the root.
std::string describe(const CompileError& error) {
  return (error.schema_location.empty() ? std::string("schema") : "schema " + error.schema_location) + ": " +
         error.message;
}

std::string describe(const ValidationError& error) {
  return (error.instance_location.empty() ? std::string("instance") : "instance " + error.instance_location) + ": " +
         error.message + " (schema " + (error.schema_location.empty() ? "root" : error.schema_location) + ")";
}

std::optional<Draft> draft_from_schema_uri(std::string_view uri) {
  if (uri.ends_with('#')) uri.remove_suffix(1);
  if (uri.starts_with("https://")) {
    uri.remove_prefix(8);
  } else if (uri.starts_with("http://")) {
    uri.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  if (uri == "json-schema.org/draft-04/schema") return Draft::Draft4;
  if (uri == "json-schema.org/draft-06/schema") return Draft::Draft6;
  if (uri == "json-schema.org/draft-07/schema") return Draft::Draft7;
  return std::nullopt;
}

Draft CompiledSchema::draft() const { return program_->draft; }

std::expected<void, std::vector<ValidationError>> CompiledSchema::validate(const nlohmann::json& instance,
                                                                           const StopCheck& stop) const noexcept {
  try {
    std::vector<ValidationError> errors;
    // The true asks evaluate to gather errors rather than stop at the first. A true result means
    // the instance is valid.
    if (evaluate(*program_, instance, true, stop, errors)) return {};
    sanitize(errors);
    return std::unexpected(std::move(errors));
  } catch (const std::exception& e) {
    try {
      return std::unexpected(std::vector<ValidationError>{{"", "", internal_failure_message(e.what())}});
    } catch (...) {
    }
  } catch (...) {
  }
  // Not even the error could be built (out of memory): still a failure, with no detail.
  return std::unexpected(std::vector<ValidationError>{});
}

bool CompiledSchema::is_valid(const nlohmann::json& instance, const StopCheck& stop) const noexcept {
  try {
    std::vector<ValidationError> errors;
    // The false makes evaluate stop at the first error. Any exception is reported as invalid, like
    // a failed check.
    return evaluate(*program_, instance, false, stop, errors);
  } catch (...) {
    return false;
  }
}

std::expected<CompiledSchema, CompileError> compile(const nlohmann::json& schema) noexcept {
  return compile_any(schema, [](std::shared_ptr<const SchemaProgram> program) { return CompiledSchema(std::move(program)); });
}

// The document is forwarded as an rvalue, so compile_program takes it over instead of copying it.
std::expected<CompiledSchema, CompileError> compile(nlohmann::json&& schema) noexcept {
  return compile_any(std::move(schema),
                     [](std::shared_ptr<const SchemaProgram> program) { return CompiledSchema(std::move(program)); });
}

}  // namespace korvane::json_schema
