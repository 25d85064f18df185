// The binding layer's argument handling: binds a call's positional and keyword arguments
// to the parameters of an entry's text signature, and converts single arguments to the
// kinds a signature declares (text, bool, integers, float, list). A conversion failure
// keeps the interpreter's own exception (TypeError, OverflowError, UnicodeEncodeError) and
// adds the note "while processing '<parameter>'" to it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "py/exceptions.h"
#include "py/py_ref.h"

namespace korvane::py {

struct Parameter {
  const char* name;
  bool required = false;
  // A parameter whose default is None treats None as omitted.
  bool none_is_omitted = false;
};

class Signature {
 public:
  Signature(const char* function_name, std::initializer_list<Parameter> parameters)
      : function_name_(function_name), parameters_(parameters) {}
  const char* function_name() const { return function_name_; }
  const std::vector<Parameter>& parameters() const { return parameters_; }

 private:
  const char* function_name_;
  std::vector<Parameter> parameters_;
};

// One value per parameter, in signature order; an empty reference means omitted.
using BoundArguments = std::vector<PyRef>;

// Binds `args` (a tuple) and `kwargs` (a dict or nullptr). A missing required argument,
// an unknown keyword, a surplus positional argument or an argument given twice raises
// TypeError.
PyResult<BoundArguments> bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs);

// Adds `note` to the interpreter's current exception (by add_note where the interpreter
// has it, else by appending to __notes__). Never fails: a note that cannot be added is
// left out.
void add_note_to_current_exception(const std::string& note);

// The type name of a value ("int", "bytes", ...).
std::string type_name_of(PyObject* value);
// TypeError "'<type of value>' object is not an instance of '<expected>'" with the
// parameter note.
std::unexpected<PendingError> wrong_type(PyObject* value, const char* expected, const char* parameter);

// Binding-layer conversions; each failure carries the parameter note.
PyResult<std::string> argument_str(PyObject* value, const char* parameter);
// A file path: a str, or an os.PathLike (pathlib.Path, ...) whose path is a str.
PyResult<std::string> argument_path(PyObject* value, const char* parameter);
PyResult<bool> argument_bool(PyObject* value, const char* parameter);
PyResult<uint64_t> argument_u64(PyObject* value, const char* parameter);
PyResult<int64_t> argument_i64(PyObject* value, const char* parameter);
PyResult<double> argument_f64(PyObject* value, const char* parameter);
// The value itself when it is a list (a list subclass counts).
PyResult<PyObject*> argument_list(PyObject* value, const char* parameter);
// Bools in the binding layer's sense: exactly True or False, or NumPy's bool scalars.
bool is_bool_like(PyObject* value);

}  // namespace korvane::py

// Reads one converted argument (a PyResult) into `target`, ending the calling binding
// with its pending error on the first failure.
#define KORVANE_ARG(target, expression)                                 \
  do {                                                                  \
    auto arg_value_ = (expression);                                     \
    if (!arg_value_) return std::move(arg_value_.error()).raise_null(); \
    (target) = std::move(*arg_value_);                                  \
  } while (false)
