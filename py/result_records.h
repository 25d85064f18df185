// Result record classes of engine calls: WriteReceipt and CounterSnapshot.
#pragma once

#include <Python.h>

#include "engine/observe/counters.h"
#include "engine/write/write_items.h"
#include "py/record_type.h"

namespace korvane::py {

extern const RecordClass kPyWriteReceipt;
extern const RecordClass kPyCounterSnapshot;

// New objects (nullptr with the error set).
PyObject* write_receipt_to_py(const WriteReceipt& receipt);
// The per-code error counts are not shown.
PyObject* counter_snapshot_to_py(const lifecycle::CounterSnapshot& snapshot);

}  // namespace korvane::py
