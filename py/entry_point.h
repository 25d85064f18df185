// Entry points called by the interpreter: each runs its body inside a guard, so that no C++
// exception ever leaves the module; an escaping exception becomes the fault exception.
#pragma once

#include <Python.h>

#include "py/exceptions.h"

namespace korvane::py {

// Sets the fault exception with `message` as the current exception; returns nullptr.
PyObject* raise_fault(const char* message) noexcept;

template <class Body>
PyObject* guarded_entry(Body&& body, const char* fault_message = kEnginePanic) noexcept {
  try {
    return body();
  } catch (...) {
    return raise_fault(fault_message);
  }
}

using KeywordFunction = PyObject* (*)(PyObject*, PyObject*, PyObject*);

// A function taking (self, args, kwargs) as the entry of a method table.
inline PyCFunction as_method(KeywordFunction function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace korvane::py
