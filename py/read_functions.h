// The module-level read functions: read_get, read_get_many, read_list, read_list_filter,
// read_collection, read_mutations and crossed_boundary_since. Each converts its arguments
// with the interpreter lock held, runs one engine read with the lock released and turns
// the engine's records into record objects.
#pragma once

#include <Python.h>

#include <memory>

#include "engine/engine.h"
#include "py/exceptions.h"

namespace korvane::py {

extern PyMethodDef kReadGetFunction;
extern PyMethodDef kReadGetManyFunction;
extern PyMethodDef kReadCollectionFunction;
extern PyMethodDef kReadMutationsFunction;
extern PyMethodDef kReadListFunction;
extern PyMethodDef kReadListFilterFunction;
extern PyMethodDef kCrossedBoundarySinceFunction;

// The engine argument of a module function: an Engine object gives its engine handle;
// anything else raises TypeError with the note for "engine".
PyResult<std::shared_ptr<Engine>> engine_argument(PyObject* value);

}  // namespace korvane::py
