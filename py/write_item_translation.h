// Write items: the dicts of a write batch turned into the engine's prepared writes. An
// item is an edge ("edge" key), an operational record ("op_store"), a collection
// declaration ("admin_schema"), a nested node ("node") or, with none of these keys, a
// flat node.
#pragma once

#include <Python.h>

#include <vector>

#include "engine/write/write_items.h"
#include "py/exceptions.h"

namespace korvane::py {

// Translates every element of `batch` (already known to be a list) in list order; the
// first failing item and key raises and nothing is kept.
PyResult<std::vector<PreparedWrite>> translate_write_batch(PyObject* batch);

}  // namespace korvane::py
