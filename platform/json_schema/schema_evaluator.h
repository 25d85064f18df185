// Validation of one instance against a SchemaProgram.
//
// The evaluator walks schema and instance together. In collecting mode it keeps going after
// a failure to report up to kMaxReportedErrors errors; the subschemas of "anyOf", "oneOf",
// "not", "if" and "contains" only need a verdict and always stop at their first failure.
// Reaching a limit (evaluation depth, applications, regular-expression backtracking), being
// stopped by the caller, or meeting a string
// that is not valid UTF-8 aborts the whole validation with that error, so no surrounding
// "not" or "anyOf" can turn it into a success.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_schema/json_schema.h"
#include "platform/json_schema/schema_program.h"

namespace korvane::json_schema {

// True when valid. With `collect_errors` false, stops at the first error (the verdict is the
// same). `errors` receives what was found; it is never empty when the result is false.
// `stop`, when set, is asked every kStopCheckInterval applications and after every search
// of a regular expression. Applications run as coroutines from one loop, so the call stack
// does not grow with their nesting.
// May throw only std::bad_alloc; the caller catches it.
bool evaluate(const SchemaProgram& program, const nlohmann::json& instance, bool collect_errors,
              const StopCheck& stop, std::vector<ValidationError>& errors);

}  // namespace korvane::json_schema
