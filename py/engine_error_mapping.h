// Engine errors to Python exceptions: one exception class per engine error variant (and
// per open error variant), with its message and, for the variants that carry data,
// attributes set on the exception object.
#pragma once

#include "engine/engine_error.h"
#include "py/exceptions.h"

namespace korvane::py {

// The pending error of an error of an operation on an open engine. Interpreter lock held.
PendingError engine_error_to_py(EngineError error);

// The pending error of an error of open. Interpreter lock held.
PendingError open_error_to_py(EngineOpenError error);

}  // namespace korvane::py
