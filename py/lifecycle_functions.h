// The module functions of node lifecycle and erasure: transition, purge and
// erase_source, with the EraseReport record class.
#pragma once

#include <Python.h>

#include "engine/erasure/excise_report.h"
#include "py/record_type.h"

namespace korvane::py {

extern const RecordClass kPyEraseReport;
extern PyMethodDef kTransitionFunction;
extern PyMethodDef kPurgeFunction;
extern PyMethodDef kEraseSourceFunction;

// A new EraseReport (nullptr with the error set).
PyObject* erase_report_to_py(const ExciseReport& report);

}  // namespace korvane::py
