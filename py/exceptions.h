// The exception types of the module and the one way the bindings raise any exception: a
// pending error (a class and a message, or an exception object made at once) that is
// turned into the interpreter's current exception when it reaches Python.
#pragma once

#include <Python.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "py/py_ref.h"

namespace korvane::py {

// The 31 exception types in registration order, then the interpreter's ValueError and
// TypeError and the fault exception (which derives from BaseException and is not
// registered in the module).
enum class ExceptionClass : uint8_t {
  EngineError,
  StorageError,
  ProjectionError,
  VectorError,
  KindNotVectorIndexedError,
  EmbedderError,
  EmbedDevicePolicyError,
  RerankerDevicePolicyError,
  EmbedderNotConfiguredError,
  EmbedderRequiredError,
  SchedulerError,
  OpStoreError,
  WriteValidationError,
  SchemaValidationError,
  OverloadedError,
  ClosingError,
  DatabaseLockedError,
  CorruptionError,
  IncompatibleSchemaVersionError,
  MigrationError,
  EmbedderIdentityMismatchError,
  EmbedderDimensionMismatchError,
  ExtractorError,
  ConsolidatorError,
  InvalidFilterError,
  InvalidArgumentError,
  VectorEquivalenceMismatchError,
  IllegalTransitionError,
  NotLifecycleAddressableError,
  ErasureIncompleteError,
  ProjectionDestructiveError,
  ValueError,
  TypeError,
  Fault,
};
inline constexpr size_t kModuleExceptionCount = 31;

// The bare class name of one of the 31 module exceptions (empty for the others).
std::string_view exception_name(ExceptionClass cls);
// The module exception with that bare name.
std::optional<ExceptionClass> exception_class_named(std::string_view name);

// The process-wide type object (borrowed), created with its parents on first use;
// nullptr with the error set when the interpreter refuses to create it.
PyObject* exception_type(ExceptionClass cls);

// Messages of the fault exception.
inline constexpr const char* kEnginePanic = "engine panic (see logs)";
inline constexpr const char* kEnginePanicDuringOpen = "engine panic during open";

class PendingError {
 public:
  // The class with its message (a fixed text or one formatted at the failure).
  PendingError(ExceptionClass cls, std::string message) : state_(Message{cls, std::move(message)}) {}
  // The interpreter's current exception is already set and stands as it is.
  static PendingError already_set() { return PendingError(AlreadySet{}); }

  // Turns the message into its exception object now (interpreter lock held), so that
  // attributes can be set on it; the pending error then carries the object. Returns the
  // object (borrowed) or nullptr when it could not be made (the pending error then
  // carries the failure instead).
  PyObject* make_object_now();

  // Sets the exception as the interpreter's current exception (lock held).
  void raise() &&;
  // The same, for returning from an entry point.
  PyObject* raise_null() && {
    std::move(*this).raise();
    return nullptr;
  }

 private:
  struct Message {
    ExceptionClass cls;
    std::string message;
  };
  struct Made {
    PyRef type;
    PyRef object;
  };
  struct AlreadySet {};
  explicit PendingError(AlreadySet) : state_(AlreadySet{}) {}
  std::variant<Message, Made, AlreadySet> state_;
};

template <class T>
using PyResult = std::expected<T, PendingError>;

// Adds to the interpreter's current exception, which stays the exception raised (one a
// signal handler raised during an operation, say): `add` runs with it set aside, gets the
// exception object, and sets attributes or a __context__ on it; an error of its own is
// dropped. Interpreter lock held.
void add_to_current_exception(const std::function<void(PyObject* exception)>& add);

inline std::unexpected<PendingError> pending(ExceptionClass cls, std::string message) {
  return std::unexpected(PendingError(cls, std::move(message)));
}
inline std::unexpected<PendingError> pending_already_set() { return std::unexpected(PendingError::already_set()); }

}  // namespace korvane::py
