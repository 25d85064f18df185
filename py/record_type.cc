/*
 * Builds one final heap type per RecordClass on demand and gives its instances value behaviour.
 * Each instance points at its RecordClass and owns a heap vector of RecordValue. Attribute
 * getters, repr, equality and hash all go through record_value_to_py, which builds fresh Python
 * values (nested lists and records included) on each call. Instances are tracked by the garbage
 * collector: traverse reports stored Python objects at any nesting depth, and clear detaches the
 * vector before freeing it. record_type caches the type in the class's OnceCell, and make_record
 * and record_fields both depend on that cached type.
 */
#include "py/record_type.h"

#include <cstring>
#include <memory>

namespace korvane::py {

namespace {

// fields is null once record_clear has run, and each reader below checks for that before indexing.
struct RecordObject {
  PyObject_HEAD
  const RecordClass* cls;
  std::vector<RecordValue>* fields;
};

RecordObject* as_record(PyObject* self) { return reinterpret_cast<RecordObject*>(self); }

// Recurses through lists and nested records so that Python objects stored at any depth reach the
// collector. The first nonzero visit result stops the walk and is returned.
int visit_value(const RecordValue& value, visitproc visit, void* arg) {
  if (auto* object = std::get_if<PyRef>(&value)) {
    if (object->get() != nullptr) return visit(object->get(), arg);
    return 0;
  }
  const std::vector<RecordValue>* children = nullptr;
  if (auto* list = std::get_if<RecordList>(&value)) children = &list->items;
  if (auto* nested = std::get_if<NestedRecord>(&value)) children = &nested->fields;
  if (children == nullptr) return 0;
  for (const RecordValue& child : *children) {
    if (int result = visit_value(child, visit, arg)) return result;
  }
  return 0;
}

int record_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type holds a reference to its type, which record_dealloc drops, so the
  // type is visited too.
  if (int result = visit(reinterpret_cast<PyObject*>(Py_TYPE(self)), arg)) return result;
  if (auto* fields = as_record(self)->fields) {
    for (const RecordValue& value : *fields) {
      if (int result = visit_value(value, visit, arg)) return result;
    }
  }
  return 0;
}

int record_clear(PyObject* self) {
  // Detach first: releasing held objects may run code that reaches this record again.
  std::unique_ptr<std::vector<RecordValue>> fields(as_record(self)->fields);
  as_record(self)->fields = nullptr;
  return 0;
}

void record_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking before clearing keeps the collector from traversing an object that is being torn
  // down.
  PyObject_GC_UnTrack(self);
  record_clear(self);
  // Frees through the type's own tp_free slot, then drops the reference the instance held on its
  // heap type.
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyObject* record_get(PyObject* self, void* closure) {
  // The closure is the field index stored in build_record_type. A cleared record, or an index past
  // the stored values, reads as None.
  const auto index = reinterpret_cast<size_t>(closure);
  const auto* fields = as_record(self)->fields;
  if (fields == nullptr || index >= fields->size()) Py_RETURN_NONE;
  return record_value_to_py((*fields)[index]);
}

// The fields of a record as a new tuple of Python values; nullptr with the error set.
PyObject* field_tuple(PyObject* self) {
  const auto* fields = as_record(self)->fields;
  // A cleared record gives an empty tuple, so it compares and hashes like a record with no fields.
  const size_t count = fields != nullptr ? fields->size() : 0;
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    PyObject* value = record_value_to_py((*fields)[i]);
    if (value == nullptr) return nullptr;
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), value);  // steals `value`
  }
  return tuple.release();
}

// "Name(field=value, ...)", each value shown by its own repr, fields in declared order.
PyObject* record_repr(PyObject* self) {
  const RecordClass& cls = *as_record(self)->cls;
  PyRef values = PyRef::steal(field_tuple(self));
  if (!values) return nullptr;
  PyRef parts = PyRef::steal(PyList_New(0));
  if (!parts) return nullptr;
  // Bounded by both the declared names and the stored values. For example, 3 names and 2 stored
  // values print 2 pairs.
  for (size_t i = 0; i < cls.fields.size() && i < static_cast<size_t>(PyTuple_Size(values.get())); ++i) {
    PyRef part = PyRef::steal(
        PyUnicode_FromFormat("%s=%R", cls.fields[i].name, PyTuple_GetItem(values.get(), static_cast<Py_ssize_t>(i))));
    if (!part || PyList_Append(parts.get(), part.get()) != 0) return nullptr;
  }
  PyRef separator = PyRef::steal(PyUnicode_FromString(", "));
  if (!separator) return nullptr;
  PyRef joined = PyRef::steal(PyUnicode_Join(separator.get(), parts.get()));
  if (!joined) return nullptr;
  // Only the part after the last dot is shown: "korvane._korvane.ReadView" prints as
  // "ReadView(...)".
  const char* dot = std::strrchr(cls.qualified_name, '.');
  return PyUnicode_FromFormat("%s(%U)", dot != nullptr ? dot + 1 : cls.qualified_name, joined.get());
}

// Records of one class are equal when their fields are.
PyObject* record_richcompare(PyObject* self, PyObject* other, int op) {
  // Only == and != between records of exactly the same type are handled. Anything else returns
  // NotImplemented, so Python falls back to identity for == and raises TypeError for ordering.
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
  PyRef mine = PyRef::steal(field_tuple(self));
  if (!mine) return nullptr;
  PyRef theirs = PyRef::steal(field_tuple(other));
  if (!theirs) return nullptr;
  return PyObject_RichCompare(mine.get(), theirs.get(), op);
}

// The hash of the field values, as a tuple of them would have (a record holding a list
// is unhashable, like such a tuple).
Py_hash_t record_hash(PyObject* self) {
  // Equal records give equal tuples, so the hash agrees with equality. -1 reports a pending error.
  PyRef values = PyRef::steal(field_tuple(self));
  if (!values) return -1;
  return PyObject_Hash(values.get());
}

PyObject* int128_to_py(__int128 value) {
  const bool negative = value < 0;
  // Negation is done in unsigned arithmetic so that the minimum value, whose magnitude 2^127 does
  // not fit the signed type, still converts. For example, -12 gives magnitude 12, digits "12",
  // then "-12".
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  // 48 bytes hold the 39 digits of 2^127, a sign and the terminator; digits are written backwards
  // from the end.
  char digits[48];
  size_t pos = sizeof digits;
  digits[--pos] = '\0';
  // A do-while loop, so that zero still writes the single digit "0".
  do {
    digits[--pos] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits[--pos] = '-';
  return PyLong_FromString(digits + pos, nullptr, 10);
}

// Converts a stored list element by element, with no signal checks. The first failed element drops
// the partly filled list.
PyObject* list_to_py(const std::vector<RecordValue>& items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = record_value_to_py(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* build_record_type(const RecordClass& cls) {
  const size_t count = cls.fields.size();
  // Value-initialized, so the extra last entry is all zeros and ends the attribute table.
  std::unique_ptr<PyGetSetDef[]> getset(new PyGetSetDef[count + 1]());
  for (size_t i = 0; i < count; ++i) {
    // Each getter receives its field index through the closure pointer.
    getset[i] = PyGetSetDef{cls.fields[i].name, record_get, nullptr, cls.fields[i].doc, reinterpret_cast<void*>(i)};
  }
  std::vector<PyType_Slot> slots = {
      {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(record_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(record_clear)},
      {Py_tp_getset, getset.get()},
      {Py_tp_repr, reinterpret_cast<void*>(record_repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(record_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(record_hash)},
  };
  slots.push_back({Py_tp_doc, const_cast<char*>(cls.doc)});
  if (cls.constructor != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(cls.constructor)});
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE;
  // Without a constructor the class cannot be called from Python, so its instances come only from
  // make_record.
  if (cls.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  // The type is built without Py_TPFLAGS_BASETYPE, so it cannot be subclassed.
  PyType_Spec spec = {cls.qualified_name, static_cast<int>(sizeof(RecordObject)), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  // The attribute table lives as long as the type, that is until the process ends.
  if (type != nullptr) (void)getset.release();
  return type;
}

}  // namespace

PyObject* record_type(const RecordClass& cls) {
  // The lambda builds the type only when the cell does not yet hold one. A failed build returns
  // nullptr with the error set.
  return cls.cell.get_or_build([&] { return build_record_type(cls); });
}

PyObject* make_record(const RecordClass& cls, std::vector<RecordValue> fields) {
  PyObject* type = record_type(cls);
  if (type == nullptr) return nullptr;
  auto* type_object = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type_object, Py_tp_alloc));
  // The object comes from the type's own alloc slot. cls and fields are set only after allocation
  // succeeds.
  PyObject* self = alloc(type_object, 0);
  if (self == nullptr) return nullptr;
  as_record(self)->cls = &cls;
  as_record(self)->fields = new std::vector<RecordValue>(std::move(fields));
  return self;
}

const std::vector<RecordValue>* record_fields(PyObject* object, const RecordClass& cls) {
  // peek does not build the type. Before the first build no instance can exist, so nullptr is the
  // right answer.
  PyObject* type = cls.cell.peek();
  if (type == nullptr || object == nullptr) return nullptr;
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type))) return nullptr;
  return as_record(object)->fields;
}

PyObject* record_value_to_py(const RecordValue& value) {
  struct Convert {
    PyObject* operator()(std::monostate) const { Py_RETURN_NONE; }
    PyObject* operator()(bool b) const { return PyBool_FromLong(b ? 1 : 0); }
    PyObject* operator()(int64_t v) const { return PyLong_FromLongLong(v); }
    PyObject* operator()(uint64_t v) const { return PyLong_FromUnsignedLongLong(v); }
    PyObject* operator()(__int128 v) const { return int128_to_py(v); }
    PyObject* operator()(double v) const { return PyFloat_FromDouble(v); }
    PyObject* operator()(const std::string& s) const {
      // Invalid UTF-8 bytes become replacement characters instead of raising.
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    }
    PyObject* operator()(const RecordList& list) const { return list_to_py(list.items); }
    // Each read copies the nested fields into a fresh instance, so two reads give distinct but
    // equal objects.
    PyObject* operator()(const NestedRecord& nested) const { return make_record(*nested.cls, nested.fields); }
    PyObject* operator()(const PyRef& object) const {
      if (!object) Py_RETURN_NONE;
      // A stored Python object is returned as the same object each time, with a new reference.
      return object.new_reference();
    }
  };
  return std::visit(Convert{}, static_cast<const RecordValue::variant&>(value));
}

}  // namespace korvane::py
