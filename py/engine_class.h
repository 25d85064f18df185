// Engine: the Python class through which a caller holds an open engine. Its objects are
// made only by the static method Engine.open; each holds a shared handle to the engine
// and one to the report of its opening.
#pragma once

#include <Python.h>

#include <memory>

#include "engine/engine.h"

namespace korvane::py {

// The process-wide type object (borrowed), built on first use; nullptr with the error set.
PyObject* engine_type();

// The engine handle of an Engine object; nullptr when `object` is not one.
const std::shared_ptr<Engine>* engine_handle_of(PyObject* object);

}  // namespace korvane::py
