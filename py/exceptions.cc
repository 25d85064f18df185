#include "py/exceptions.h"

#include <array>

#include "py/once_cell.h"

namespace korvane::py {

namespace {

struct ExceptionSpec {
  std::string_view name;
  ExceptionClass parent;  // EngineError's own entry names itself: its parent is Exception
};

constexpr std::array<ExceptionSpec, kModuleExceptionCount> kSpecs = {{
    {"EngineError", ExceptionClass::EngineError},
    {"StorageError", ExceptionClass::EngineError},
    {"ProjectionError", ExceptionClass::EngineError},
    {"VectorError", ExceptionClass::EngineError},
    {"KindNotVectorIndexedError", ExceptionClass::VectorError},
    {"EmbedderError", ExceptionClass::EngineError},
    {"EmbedDevicePolicyError", ExceptionClass::EmbedderError},
    {"RerankerDevicePolicyError", ExceptionClass::EmbedderError},
    {"EmbedderNotConfiguredError", ExceptionClass::EmbedderError},
    {"EmbedderRequiredError", ExceptionClass::EmbedderError},
    {"SchedulerError", ExceptionClass::EngineError},
    {"OpStoreError", ExceptionClass::EngineError},
    {"WriteValidationError", ExceptionClass::EngineError},
    {"SchemaValidationError", ExceptionClass::EngineError},
    {"OverloadedError", ExceptionClass::EngineError},
    {"ClosingError", ExceptionClass::EngineError},
    {"DatabaseLockedError", ExceptionClass::EngineError},
    {"CorruptionError", ExceptionClass::EngineError},
    {"IncompatibleSchemaVersionError", ExceptionClass::EngineError},
    {"MigrationError", ExceptionClass::EngineError},
    {"EmbedderIdentityMismatchError", ExceptionClass::EngineError},
    {"EmbedderDimensionMismatchError", ExceptionClass::EngineError},
    {"ExtractorError", ExceptionClass::EngineError},
    {"ConsolidatorError", ExceptionClass::EngineError},
    {"InvalidFilterError", ExceptionClass::EngineError},
    {"InvalidArgumentError", ExceptionClass::EngineError},
    {"VectorEquivalenceMismatchError", ExceptionClass::EngineError},
    {"IllegalTransitionError", ExceptionClass::EngineError},
    {"NotLifecycleAddressableError", ExceptionClass::EngineError},
    {"ErasureIncompleteError", ExceptionClass::EngineError},
    {"ProjectionDestructiveError", ExceptionClass::EngineError},
}};

std::array<OnceCell, kModuleExceptionCount> g_exception_cells;
OnceCell g_fault_cell;

PyObject* new_exception(const std::string& qualified_name, PyObject* base) {
  return PyErr_NewException(qualified_name.c_str(), base, nullptr);
}

PyObject* module_exception_type(ExceptionClass cls) {
  const auto index = static_cast<size_t>(cls);
  return g_exception_cells[index].get_or_build([&]() -> PyObject* {
    const ExceptionSpec& spec = kSpecs[index];
    PyObject* base = cls == ExceptionClass::EngineError ? PyExc_Exception : module_exception_type(spec.parent);
    if (base == nullptr) return nullptr;
    return new_exception("_korvane." + std::string(spec.name), base);
  });
}

PyObject* fault_type() {
  return g_fault_cell.get_or_build([] { return new_exception("_korvane.EnginePanic", PyExc_BaseException); });
}

PyRef message_object(const std::string& message) {
  return PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
}

// The interpreter could not create an exception type: an unrecoverable fault of the
// bindings, reported as the fault exception when that one exists.
void raise_creation_failure() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* fault = fault_type();
  if (fault == nullptr) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_SetString(fault, kEnginePanic);
}

}  // namespace

std::string_view exception_name(ExceptionClass cls) {
  const auto index = static_cast<size_t>(cls);
  return index < kModuleExceptionCount ? kSpecs[index].name : std::string_view();
}

std::optional<ExceptionClass> exception_class_named(std::string_view name) {
  for (size_t i = 0; i < kModuleExceptionCount; ++i) {
    if (kSpecs[i].name == name) return static_cast<ExceptionClass>(i);
  }
  return std::nullopt;
}

PyObject* exception_type(ExceptionClass cls) {
  switch (cls) {
    case ExceptionClass::ValueError: return PyExc_ValueError;
    case ExceptionClass::TypeError: return PyExc_TypeError;
    case ExceptionClass::Fault: return fault_type();
    default: return module_exception_type(cls);
  }
}

PyObject* PendingError::make_object_now() {
  if (auto* made = std::get_if<Made>(&state_)) return made->object.get();
  auto* message = std::get_if<Message>(&state_);
  if (message == nullptr) return nullptr;
  PyObject* type = exception_type(message->cls);
  if (type == nullptr) {
    raise_creation_failure();
    state_ = AlreadySet{};
    return nullptr;
  }
  PyRef text = message_object(message->message);
  PyRef object = text ? PyRef::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr)) : PyRef();
  if (!object) {
    state_ = AlreadySet{};
    return nullptr;
  }
  state_ = Made{PyRef::borrow(type), std::move(object)};
  return std::get<Made>(state_).object.get();
}

void add_to_current_exception(const std::function<void(PyObject* exception)>& add) {
  PyObject *type = nullptr, *exception = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &exception, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &exception, &traceback);
  if (exception != nullptr) {
    if (traceback != nullptr) PyException_SetTraceback(exception, traceback);
    add(exception);
  }
  PyErr_Clear();
  PyErr_Restore(type, exception, traceback);
}

void PendingError::raise() && {
  if (std::holds_alternative<AlreadySet>(state_)) return;
  if (auto* message = std::get_if<Message>(&state_)) {
    PyObject* type = exception_type(message->cls);
    if (type == nullptr) {
      raise_creation_failure();
      return;
    }
    PyRef text = message_object(message->message);
    if (text) PyErr_SetObject(type, text.get());
    return;
  }
  auto& made = std::get<Made>(state_);
  PyErr_SetObject(made.type.get(), made.object.get());
}

}  // namespace korvane::py
