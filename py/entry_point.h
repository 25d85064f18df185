// Entry points called by the interpreter: each runs its body inside a guard, so that no C++
// exception ever leaves the module; an escaping exception becomes the fault exception.
//
// The one thing that must pass is a forced unwind (abi::__forced_unwind, a thread ended by
// pthread_exit): swallowing it aborts the process. The guard rethrows it and is not
// noexcept, which would end the process too. The bindings never let one start inside a
// call (see take_interpreter_back), so the rethrow is the rule kept, not a path taken.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include "py/exceptions.h"

namespace korvane::py {

// Sets the fault exception with `message` as the current exception; returns nullptr.
// Interpreter lock held.
PyObject* raise_fault(const char* message) noexcept;

template <class Body>
PyObject* guarded_entry(Body&& body, const char* fault_message = kEnginePanic) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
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
