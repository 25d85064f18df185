// Our JSON Schema validator, drafts 4, 6 and 7, over nlohmann::json.
//
// compile() checks a schema document and turns it into a CompiledSchema; validate() checks
// instances against it. Nothing here throws: every failure is a value.
//
// Draft. The root's "$schema" names the draft: the draft-04, draft-06 and draft-07 meta-schema
// URIs of json-schema.org (http or https, with or without the trailing "#"). Any other
// "$schema" is refused at compile time. Without "$schema" the schema is read as draft 7.
// "$schema" below the root is ignored. Keywords the draft does not define are ignored, as the
// drafts require (so "const" means nothing in a draft-4 schema).
//
// Compile errors: a "$schema" naming another draft; a keyword whose value has the wrong type
// or lies outside its domain (a "minLength" of -1 or 1.5, a "multipleOf" of 0, an unknown
// "type" name, a non-schema where a schema belongs, a boolean schema in draft 4); an invalid
// regular expression in "pattern" or "patternProperties"; a "$ref" that does not resolve in the
// document; a "$ref" to another document; a cycle of references that never reaches a keyword
// ({"$ref": "#"}); a schema nested deeper than kMaxSchemaDepth; a chain of kMaxEvaluationDepth
// or more schemas that validation can reach and that apply one another to the same value
// ("$ref", "allOf", "anyOf", "oneOf", "not", "if", "then", "else", schema "dependencies"), such
// as 600 references in a row, which no instance could get through. Keywords are checked in every
// schema the document holds in a schema position (including "definitions"), whether or not
// validation ever reaches it.
//
// References. Only the document itself is ever read: JSON pointers ("#", "#/definitions/a",
// with ~0, ~1 and %-escapes), and URIs that name a subschema of the document by its "$id"
// (draft 4: "id"), including plain-name fragments ("#foo"). A reference to any other document
// is refused at compile time; nothing is ever fetched from a network or a file. As the drafts
// require, keywords beside "$ref" are ignored (its "$id" too).
//
// Validation follows the drafts, with these choices: numbers are compared by mathematical
// value across integer and floating storage (1 equals 1.0 in "enum", "const" and
// "uniqueItems"); "multipleOf" is exact on the shortest decimal form of both numbers; string
// lengths count code points; an integer is a whole number (draft 6 and 7: 1.0 is one; draft 4:
// only numbers written without a fraction are, which for a parsed document means integer
// storage, or a whole value too large for 64 bits). "format" checks the formats listed in
// string_formats.h in every draft; unknown formats pass. "pattern" uses ECMA-262 syntax (see
// ecma_regex.h). A string that is not valid UTF-8 fails every keyword that reads its text.
//
// Limits. Validation nests schema applications at most kMaxEvaluationDepth deep (so
// {"items": {"$ref": "#"}} on an array nested 100,000 deep reports an error), applies at most
// kMaxSchemaApplications schemas in all (so sixty definitions that each apply the next one
// twice end with an error instead of taking 2^60 steps), and each regular-expression search
// has backtracking limits. Reaching a limit is a validation error, whatever keyword (even
// "not") surrounds it. Neither compiling nor validating recurses on the call stack once per
// level of the schema, of the instance or of a chain of references: the deepest schema
// allowed compiles and validates on a thread with a small stack (512 KiB).
//
// Stopping. validate() and is_valid() may be given a check that they ask every
// kStopCheckInterval applications and after every regular-expression search; once it
// answers true the validation ends with an error saying it was stopped (a caller whose user
// pressed Ctrl-C).
//
// Threads. A CompiledSchema is immutable; copies share one compiled form, and any number of
// threads may validate against it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::json_schema {

enum class Draft : uint8_t { Draft4 = 4, Draft6 = 6, Draft7 = 7 };

inline constexpr Draft kDefaultDraft = Draft::Draft7;
// Deepest JSON nesting accepted in a schema document.
inline constexpr size_t kMaxSchemaDepth = 512;
// Deepest nesting of schema applications in one validation.
inline constexpr size_t kMaxEvaluationDepth = 512;
// Schema applications (each schema applied to each value it is applied to) in one validation.
inline constexpr uint64_t kMaxSchemaApplications = 10'000'000;
// How many applications pass between two questions to a validation's stop check.
inline constexpr uint64_t kStopCheckInterval = 4096;
// validate() reports at most this many errors.
inline constexpr size_t kMaxReportedErrors = 64;

struct CompileError {
  std::string schema_location;  // JSON pointer into the schema ("" is the root)
  std::string message;
};

struct ValidationError {
  std::string instance_location;  // JSON pointer into the instance ("" is the whole instance)
  std::string schema_location;    // JSON pointer to the keyword that failed
  std::string message;
};

// "<location>: <message>", for logs and exception texts.
std::string describe(const CompileError& error);
std::string describe(const ValidationError& error);

// The draft a "$schema" URI names, or nothing for any other text.
std::optional<Draft> draft_from_schema_uri(std::string_view uri);

struct SchemaProgram;

// Asked during a long validation; true ends it (see Stopping).
using StopCheck = std::function<bool()>;

class CompiledSchema {
 public:
  Draft draft() const;

  // Valid, or the errors found: at most kMaxReportedErrors, at least one unless memory ran out.
  // `stop`, when given, is asked on the calling thread now and then (see Stopping).
  std::expected<void, std::vector<ValidationError>> validate(const nlohmann::json& instance,
                                                             const StopCheck& stop = {}) const noexcept;

  // The same verdict as validate(), stopping at the first error.
  bool is_valid(const nlohmann::json& instance, const StopCheck& stop = {}) const noexcept;

 private:
  friend std::expected<CompiledSchema, CompileError> compile(const nlohmann::json& schema) noexcept;
  friend std::expected<CompiledSchema, CompileError> compile(nlohmann::json&& schema) noexcept;
  explicit CompiledSchema(std::shared_ptr<const SchemaProgram> program) : program_(std::move(program)) {}

  std::shared_ptr<const SchemaProgram> program_;
};

// The compiled schema keeps a copy of the document; the rvalue form takes it over instead
// (copying a document recurses once per level of its nesting).
std::expected<CompiledSchema, CompileError> compile(const nlohmann::json& schema) noexcept;
std::expected<CompiledSchema, CompileError> compile(nlohmann::json&& schema) noexcept;

}  // namespace korvane::json_schema
