// Record classes of reads and search hits: NodeRecord, OpStoreRow, BoundaryCrossing,
// SearchHit with its typed id IdSpace, and SoftFallback.
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "engine/read/read_records.h"
#include "engine/search/search_hit.h"
#include "py/record_type.h"

namespace korvane::py {

extern const RecordClass kPySoftFallback;
extern const RecordClass kPyIdSpace;
extern const RecordClass kPySearchHit;
extern const RecordClass kPyNodeRecord;
extern const RecordClass kPyOpStoreRow;
extern const RecordClass kPyBoundaryCrossing;

// Stored values, for records nested in other records.
RecordValue node_record_value(const NodeRecord& record);
RecordValue search_hit_value(const SearchHit& hit);
RecordValue soft_fallback_value(const SoftFallback& fallback);

// New objects (nullptr with the error set).
PyObject* node_record_to_py(NodeRecord&& record);  // takes the record's strings
PyObject* op_store_row_to_py(const OpStoreRow& row);
PyObject* boundary_crossing_to_py(const BoundaryCrossing& crossing);
PyObject* search_hit_to_py(const SearchHit& hit);
PyObject* soft_fallback_to_py(const SoftFallback& fallback);

// Elements converted between two looks at the signal handlers: a few hundred microseconds.
inline constexpr size_t kElementsPerSignalCheck = 1024;

// A new list with one object per element, made by `convert`; nullptr with the error set.
// From an rvalue vector each element is handed to `convert` as an rvalue. A long list
// (hundreds of thousands of records take a second) runs the signal handlers as it goes:
// Ctrl-C drops the part converted and raises KeyboardInterrupt.
template <class Items, class Convert>
PyObject* list_to_py(Items&& items, Convert&& convert) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i % kElementsPerSignalCheck == kElementsPerSignalCheck - 1 && PyErr_CheckSignals() != 0) return nullptr;
    PyObject* item = nullptr;
    if constexpr (std::is_rvalue_reference_v<Items&&>) {
      item = convert(std::move(items[i]));
    } else {
      item = convert(items[i]);
    }
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list.release();
}

}  // namespace korvane::py
