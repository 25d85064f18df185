/*
 * Raises the fault exception for entry points, replacing whatever exception was pending
 * beforehand.
 */
#include "py/entry_point.h"

namespace korvane::py {

PyObject* raise_fault(const char* message) noexcept {
  PyErr_Clear();
  PyObject* type = exception_type(ExceptionClass::Fault);
  if (type != nullptr) PyErr_SetString(type, message);
  return nullptr;
}

}  // namespace korvane::py
