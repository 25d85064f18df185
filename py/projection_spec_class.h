// ProjectionSpec: a projection declaration built by the caller (and returned by the
// projection reads), with its checks on the way to the engine.
#pragma once

#include <Python.h>

#include "engine/projection/projection_registry.h"
#include "py/exceptions.h"
#include "py/record_type.h"

namespace korvane::py {

extern const RecordClass kPyProjectionSpec;

// The engine's spec from a ProjectionSpec object's values, checked in order; the first
// failing check raises (WriteValidationError for a NUL, InvalidArgumentError otherwise). A value that is not a
// ProjectionSpec raises TypeError with the note for `parameter`.
PyResult<ProjectionSpec> projection_spec_to_engine(PyObject* spec, const char* parameter = "specs");

// A new ProjectionSpec object from the engine's spec (nullptr with the error set); it
// passes the checks above unchanged.
PyObject* projection_spec_from_engine(const ProjectionSpec& spec);

}  // namespace korvane::py
