// Record classes: final heap types whose instances own copies of engine values and show
// them as read-only attributes. Every attribute read builds a new Python value from the
// stored one (a new str, int, list, nested record...), except stored Python objects,
// which are handed out as they are. Records print as "Name(field=value, ...)", compare
// equal when their fields are, and hash by their fields.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "py/exceptions.h"
#include "py/once_cell.h"
#include "py/py_ref.h"

namespace korvane::py {

struct RecordClass;
struct RecordValue;

struct RecordList {
  std::vector<RecordValue> items;
};
struct NestedRecord {
  const RecordClass* cls = nullptr;
  std::vector<RecordValue> fields;
};

// None, bool, signed and unsigned integers (64 and 128 bits), float, text, list, nested
// record, or a Python object held as it is.
struct RecordValue : std::variant<std::monostate, bool, int64_t, uint64_t, __int128, double, std::string,
                                  RecordList, NestedRecord, PyRef> {
  using variant::variant;
};

// One attribute of a record class: its name and its help text (what it holds, its type,
// the words it takes), which help() shows under the class.
struct RecordField {
  const char* name;
  const char* doc;
};

// One record class. `qualified_name` is the module path, a dot and the class name; `doc`
// says what the class is and where its objects come from. `constructor`, when set, makes
// the class instantiable from Python.
struct RecordClass {
  const char* qualified_name;
  const char* doc;
  std::vector<RecordField> fields;
  newfunc constructor = nullptr;
  mutable OnceCell cell;
};

// The process-wide type object (borrowed), built on first use; nullptr with the error set.
PyObject* record_type(const RecordClass& cls);
// A new instance holding `fields` (in the class's field order); nullptr with the error set.
PyObject* make_record(const RecordClass& cls, std::vector<RecordValue> fields);
// The stored fields of an instance of `cls`; nullptr when `object` is not one.
const std::vector<RecordValue>* record_fields(PyObject* object, const RecordClass& cls);
// A new Python value from a stored one; nullptr with the error set.
PyObject* record_value_to_py(const RecordValue& value);

}  // namespace korvane::py
