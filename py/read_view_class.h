// ReadView: the view of a read or search, built by the caller, and the rule of the `view`
// argument of reads and searches.
#pragma once

#include <Python.h>

#include "engine/store/read_view.h"
#include "py/exceptions.h"
#include "py/record_type.h"

namespace korvane::py {

extern const RecordClass kPyReadView;

// Absent (nullptr or None) gives the default view; a ReadView gives a copy of its four
// fields; anything else raises TypeError with the note for `parameter`.
PyResult<ReadView> read_view_argument(PyObject* value, const char* parameter = "view");

}  // namespace korvane::py
