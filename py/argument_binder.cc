/*
 * Argument handling for the bindings. bind_arguments places positional and keyword arguments into
 * one slot per signature parameter and checks arity, duplicates, unknown keywords and missing
 * required values. The argument_* converters each check one value. On failure they keep the
 * interpreter's exception, or set a TypeError through wrong_type, and attach a "while processing"
 * note via add_note_to_current_exception before returning pending_already_set.
 */
#include "py/argument_binder.h"

namespace korvane::py {

namespace {

std::unexpected<PendingError> type_error(std::string message) {
  return pending(ExceptionClass::TypeError, std::move(message));
}

// plural(1, "positional argument") gives "1 positional argument"; plural(3, ...) gives "3
// positional arguments".
std::string plural(size_t count, const char* word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// Requires an exception to be set already; the note goes on that exception, and the caller
// receives a marker meaning the interpreter's exception stands.
std::unexpected<PendingError> with_parameter_note(const char* parameter) {
  add_note_to_current_exception(std::string("while processing '") + parameter + "'");
  return pending_already_set();
}

// Any failure (null, non-str, unencodable) clears the interpreter error and yields an empty
// string, so callers can fall back without raising.
std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = text != nullptr && PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<size_t>(size));
}

// Reads the attribute from the value's type rather than the instance; a missing attribute gives an
// empty string with the error cleared.
std::string type_attribute(PyObject* value, const char* attribute) {
  PyRef text = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), attribute));
  if (!text) {
    PyErr_Clear();
    return {};
  }
  return utf8_of(text.get());
}

}  // namespace

PyResult<BoundArguments> bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs) {
  const auto& parameters = signature.parameters();
  const std::string function = std::string(signature.function_name()) + "()";
  BoundArguments bound(parameters.size());

  // A null args counts as zero positional arguments; a negative size means PyTuple_Size already
  // set an exception.
  const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  if (given < 0) return pending_already_set();
  if (static_cast<size_t>(given) > parameters.size()) {
    if (parameters.empty()) return type_error(function + " takes no arguments (" + std::to_string(given) + " given)");
    return type_error(function + " takes at most " + plural(parameters.size(), "positional argument") + " (" +
                      std::to_string(given) + " given)");
  }
  // Positional arguments fill slots from the first parameter onward, so keywords can only collide
  // with these slots or with each other.
  for (Py_ssize_t i = 0; i < given; ++i) bound[static_cast<size_t>(i)] = PyRef::borrow(PyTuple_GetItem(args, i));

  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (!PyUnicode_Check(key)) return type_error(function + " keywords must be strings");
      Py_ssize_t size = 0;
      const char* name = PyUnicode_AsUTF8AndSize(key, &size);
      if (name == nullptr) return pending_already_set();
      const std::string keyword(name, static_cast<size_t>(size));
      size_t index = 0;
      while (index < parameters.size() && keyword != parameters[index].name) ++index;
      if (index == parameters.size()) {
        return type_error(function + " got an unexpected keyword argument '" + keyword + "'");
      }
      // Dict keys are unique, so a slot already filled here was filled by a positional argument.
      if (bound[index]) return type_error(function + " got multiple values for argument '" + keyword + "'");
      bound[index] = PyRef::borrow(value);
    }
  }

  for (size_t i = 0; i < parameters.size(); ++i) {
    // None is cleared before the required check, so a required parameter that treats None as
    // omitted reports None as a missing argument.
    if (bound[i] && parameters[i].none_is_omitted && bound[i].get() == Py_None) bound[i] = PyRef();
    if (!bound[i] && parameters[i].required) {
      // The position in the message is one-based: a missing first parameter reads "(pos 1)".
      return type_error(function + " missing required argument '" + parameters[i].name + "' (pos " +
                        std::to_string(i + 1) + ")");
    }
  }
  return bound;
}

// Builds the note text, then either calls the exception's add_note or falls back to the __notes__
// list, creating and setting that list when the attribute is absent.
void add_note_to_current_exception(const std::string& note) {
  add_to_current_exception([&](PyObject* value) {
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
    if (text && PyObject_HasAttrString(value, "add_note")) {
      PyRef done = PyRef::steal(PyObject_CallMethod(value, "add_note", "O", text.get()));
    } else if (text) {
      PyRef notes = PyRef::steal(PyObject_GetAttrString(value, "__notes__"));
      if (!notes) {
        PyErr_Clear();
        notes = PyRef::steal(PyList_New(0));
        if (notes && PyObject_SetAttrString(value, "__notes__", notes.get()) != 0) notes = PyRef();
      }
      if (notes && PyList_Check(notes.get())) PyList_Append(notes.get(), text.get());
    }
  });
}

// Falls back to "object" when the type has no readable __name__.
std::string type_name_of(PyObject* value) {
  std::string name = type_attribute(value, "__name__");
  return name.empty() ? "object" : name;
}

std::unexpected<PendingError> wrong_type(PyObject* value, const char* expected, const char* parameter) {
  const std::string message =
      std::string("'").append(type_name_of(value)) + "' object is not an instance of '" + expected + "'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return with_parameter_note(parameter);
}

PyResult<std::string> argument_str(PyObject* value, const char* parameter) {
  if (!PyUnicode_Check(value)) return wrong_type(value, "str", parameter);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return with_parameter_note(parameter);
  return std::string(data, static_cast<size_t>(size));
}

// str and bytes go straight to argument_str, so bytes are rejected as not a str without calling
// PyOS_FSPath; other objects are converted through their file-system path, and a bytes path is
// rejected the same way.
PyResult<std::string> argument_path(PyObject* value, const char* parameter) {
  if (PyUnicode_Check(value) || PyBytes_Check(value)) return argument_str(value, parameter);
  PyRef path = PyRef::steal(PyOS_FSPath(value));
  if (!path) {
    PyErr_Clear();
    return wrong_type(value, "str", parameter);
  }
  return argument_str(path.get(), parameter);
}

bool is_bool_like(PyObject* value) {
  if (PyBool_Check(value)) return true;
  // NumPy bool scalars are recognised by their type's __module__ being "numpy" and their __name__
  // being "bool_" or "bool"; ints, including 0 and 1, are refused.
  if (type_attribute(value, "__module__") != "numpy") return false;
  const std::string name = type_attribute(value, "__name__");
  return name == "bool_" || name == "bool";
}

PyResult<bool> argument_bool(PyObject* value, const char* parameter) {
  if (!is_bool_like(value)) return wrong_type(value, "bool", parameter);
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return with_parameter_note(parameter);
  return truth == 1;
}

// PyNumber_Index accepts int and objects with __index__ and rejects float; a negative number makes
// PyLong_AsUnsignedLongLong raise OverflowError. Because bool is an int, True converts to 1.
PyResult<uint64_t> argument_u64(PyObject* value, const char* parameter) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return with_parameter_note(parameter);
  const unsigned long long result = PyLong_AsUnsignedLongLong(index.get());
  // The conversion returns all bits set both for a real maximum value and on error, so only
  // PyErr_Occurred tells them apart.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return with_parameter_note(parameter);
  return static_cast<uint64_t>(result);
}

PyResult<int64_t> argument_i64(PyObject* value, const char* parameter) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return with_parameter_note(parameter);
  const long long result = PyLong_AsLongLong(index.get());
  if (result == -1 && PyErr_Occurred()) return with_parameter_note(parameter);
  return static_cast<int64_t>(result);
}

// Accepts anything PyFloat_AsDouble converts, such as float or int; -1.0 is a valid result unless
// an error is pending.
PyResult<double> argument_f64(PyObject* value, const char* parameter) {
  const double result = PyFloat_AsDouble(value);
  if (result == -1.0 && PyErr_Occurred()) return with_parameter_note(parameter);
  return result;
}

// Returns the same borrowed pointer; a list subclass passes PyList_Check.
PyResult<PyObject*> argument_list(PyObject* value, const char* parameter) {
  if (!PyList_Check(value)) return wrong_type(value, "list", parameter);
  return value;
}

}  // namespace korvane::py
