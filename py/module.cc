// The _korvane extension module: multi-phase initialisation with one exec slot, which
// registers the classes, functions and exception types in a fixed order, each also
// appended to the module's __all__.
#include <Python.h>

#include <string>

#include "platform/http/http_get.h"
#include "platform/sqlite/connection.h"
#include "py/admin_functions.h"
#include "py/engine_class.h"
#include "py/entry_point.h"
#include "py/exceptions.h"
#include "py/graph_functions.h"
#include "py/lifecycle_functions.h"
#include "py/model_functions.h"
#include "py/open_report_records.h"
#include "py/projection_functions.h"
#include "py/projection_spec_class.h"
#include "py/provider_methods.h"
#include "py/dense_functions.h"
#include "py/read_functions.h"
#include "py/read_records.h"
#include "py/read_view_class.h"
#include "py/result_records.h"
#include "py/search_records.h"
#if KORVANE_WITH_TEST_HOOKS
#include "py/test_hooks.h"
#endif

namespace korvane::py {

namespace {

// One registration step: the name (nullptr for a function, whose own __name__ is used)
// and the maker of the object to register (a new reference, or nullptr with the error set).
struct Registration {
  // When null, register_one reads the made object's __name__ attribute instead. That name becomes
  // both the module attribute and the __all__ entry.
  const char* name;
  // Called with the module being executed; only module_function uses it, to bind the function and
  // take the module's name.
  PyObject* (*make)(PyObject* module);
};

// Turns a borrowed pointer into the new reference that register_one's PyRef::steal expects. A
// nullptr passes through unchanged and is treated there as a failed step.
PyObject* new_reference(PyObject* object) {
  Py_XINCREF(object);
  return object;
}

// The module argument is ignored; the Engine type comes from engine_type() alone.
PyObject* engine_class(PyObject*) { return new_reference(engine_type()); }

// One instantiation per record class, so each table entry is a plain function pointer that fits
// Registration::make with no captured state.
template <const RecordClass& Class>
PyObject* record_class(PyObject*) {
  return new_reference(record_type(Class));
}

// The exception kind is a non-type template parameter, giving each kind its own stateless maker,
// in the same way as record_class.
template <ExceptionClass Class>
PyObject* exception(PyObject*) {
  return new_reference(exception_type(Class));
}

// A built-in function bound to the module (its __module__ is the module's name).
template <PyMethodDef& Definition>
PyObject* module_function(PyObject* module) {
  // The module's own name becomes the function's __module__. A failed lookup ends the step with
  // its error already set.
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  // Passing the module as self binds the function to it. PyCFunction_NewEx keeps a pointer to
  // Definition, which is safe because these extern definitions have static storage duration.
  return PyCFunction_NewEx(&Definition, module, name.get());
}

using E = ExceptionClass;

// Entries are registered in this order, which is also the order of __all__. exec_module stops at
// the first failing entry, and the entries before it remain set on the module.
const Registration kRegistrations[] = {
    {"Engine", engine_class},
    {"WriteReceipt", record_class<kPyWriteReceipt>},
    {"EraseReport", record_class<kPyEraseReport>},
    {"IngestWithExtractorReceipt", record_class<kPyIngestWithExtractorReceipt>},
    {"ConsolidateReceipt", record_class<kPyConsolidateReceipt>},
    {"SoftFallback", record_class<kPySoftFallback>},
    {"IdSpace", record_class<kPyIdSpace>},
    {"SearchHit", record_class<kPySearchHit>},
    {"SearchResult", record_class<kPySearchResult>},
    {"QueryTrace", record_class<kPyQueryTrace>},
    {"PerHitExplain", record_class<kPyPerHitExplain>},
    {"Explanation", record_class<kPyExplanation>},
    {"CounterSnapshot", record_class<kPyCounterSnapshot>},
    {"MigrationStepReport", record_class<kPyMigrationStepReport>},
    {"EmbedderIdentity", record_class<kPyEmbedderIdentity>},
    {"CudaDeviceInfo", record_class<kPyCudaDeviceInfo>},
    {"CudaVisibleDevice", record_class<kPyCudaVisibleDevice>},
    {"EffectiveEmbedDevice", record_class<kPyEffectiveEmbedDevice>},
    {"DeviceResolution", record_class<kPyDeviceResolution>},
    {"GpuAllocationWitness", record_class<kPyGpuAllocationWitness>},
    {"OpenReport", record_class<kPyOpenReport>},
    {"NodeRecord", record_class<kPyNodeRecord>},
    {"OpStoreRow", record_class<kPyOpStoreRow>},
    {"ExpandedNode", record_class<kPyExpandedNode>},
    {"SearchExpandResult", record_class<kPySearchExpandResult>},
    {nullptr, module_function<kAdminConfigureFunction>},
    {nullptr, module_function<kTransitionFunction>},
    {nullptr, module_function<kPurgeFunction>},
    {nullptr, module_function<kEraseSourceFunction>},
    {nullptr, module_function<kConfigureProjectionsDef>},
    {nullptr, module_function<kReadProjectionsDef>},
    {nullptr, module_function<kReadProjectionStatusDef>},
    {nullptr, module_function<kReadEmbeddingReadinessDef>},
    {"ProjectionSpec", record_class<kPyProjectionSpec>},
    {"ProjectionDelta", record_class<kPyProjectionDelta>},
    {"ProjectionRuntimeStatusEntry", record_class<kPyProjectionRuntimeStatusEntry>},
    {"ProjectionRuntimeStatus", record_class<kPyProjectionRuntimeStatus>},
    {"EmbeddingReadiness", record_class<kPyEmbeddingReadiness>},
    {nullptr, module_function<kReadGetFunction>},
    {nullptr, module_function<kReadGetManyFunction>},
    {nullptr, module_function<kReadCollectionFunction>},
    {nullptr, module_function<kReadMutationsFunction>},
    {nullptr, module_function<kReadListFunction>},
    {nullptr, module_function<kReadListFilterFunction>},
    {nullptr, module_function<kGraphNeighborsFunction>},
    {nullptr, module_function<kCrossedBoundarySinceFunction>},
    {"ReadView", record_class<kPyReadView>},
    {"BoundaryCrossing", record_class<kPyBoundaryCrossing>},
    {nullptr, module_function<kSearchExpandFunction>},
    {nullptr, module_function<kRerankFunction>},
    {nullptr, module_function<kEmbedBatchClsFunction>},
    {"EngineError", exception<E::EngineError>},
    {"StorageError", exception<E::StorageError>},
    {"ProjectionError", exception<E::ProjectionError>},
    {"VectorError", exception<E::VectorError>},
    {"KindNotVectorIndexedError", exception<E::KindNotVectorIndexedError>},
    {"EmbedderError", exception<E::EmbedderError>},
    {"EmbedDevicePolicyError", exception<E::EmbedDevicePolicyError>},
    {"RerankerDevicePolicyError", exception<E::RerankerDevicePolicyError>},
    {"EmbedderNotConfiguredError", exception<E::EmbedderNotConfiguredError>},
    {"EmbedderRequiredError", exception<E::EmbedderRequiredError>},
    {"SchedulerError", exception<E::SchedulerError>},
    {"OpStoreError", exception<E::OpStoreError>},
    {"WriteValidationError", exception<E::WriteValidationError>},
    {"SchemaValidationError", exception<E::SchemaValidationError>},
    {"OverloadedError", exception<E::OverloadedError>},
    {"ClosingError", exception<E::ClosingError>},
    {"DatabaseLockedError", exception<E::DatabaseLockedError>},
    {"CorruptionError", exception<E::CorruptionError>},
    {"IncompatibleSchemaVersionError", exception<E::IncompatibleSchemaVersionError>},
    {"MigrationError", exception<E::MigrationError>},
    {"EmbedderIdentityMismatchError", exception<E::EmbedderIdentityMismatchError>},
    {"EmbedderDimensionMismatchError", exception<E::EmbedderDimensionMismatchError>},
    {"ExtractorError", exception<E::ExtractorError>},
    {"ConsolidatorError", exception<E::ConsolidatorError>},
    {"InvalidFilterError", exception<E::InvalidFilterError>},
    {"InvalidArgumentError", exception<E::InvalidArgumentError>},
    {"VectorEquivalenceMismatchError", exception<E::VectorEquivalenceMismatchError>},
    {"IllegalTransitionError", exception<E::IllegalTransitionError>},
    {"NotLifecycleAddressableError", exception<E::NotLifecycleAddressableError>},
    {"ErasureIncompleteError", exception<E::ErasureIncompleteError>},
    {"ProjectionDestructiveError", exception<E::ProjectionDestructiveError>},
};

// The module's __all__ list (borrowed), created empty when the module has none.
PyObject* all_list(PyObject* module) {
  // PyModule_GetDict returns a borrowed reference to the module's dict.
  PyObject* dict = PyModule_GetDict(module);
  if (dict == nullptr) return nullptr;
  // A borrowed lookup. A missing key yields nullptr and leads to creating an empty list.
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  if (all == nullptr) {
    PyRef fresh = PyRef::steal(PyList_New(0));
    // On failure the PyRef drops the new list. The error from PyList_New or PyDict_SetItemString
    // stays pending for exec_module to return.
    if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) != 0) return nullptr;
    return fresh.get();  // the module's dict holds it
  }
  // A __all__ that is present but not a list, such as a tuple, fails the step, because
  // PyList_Append accepts only lists.
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "the module's __all__ must be a list");
    return nullptr;
  }
  return all;
}

// Makes the object, takes its name, appends the name to __all__ and then sets the attribute. It
// returns false with a Python error pending at the first failure.
bool register_one(PyObject* module, const Registration& registration) {
  PyRef object = PyRef::steal(registration.make(module));
  if (!object) return false;
  PyRef name = registration.name != nullptr ? PyRef::steal(PyUnicode_FromString(registration.name))
                                            : PyRef::steal(PyObject_GetAttrString(object.get(), "__name__"));
  if (!name) return false;
  PyObject* all = all_list(module);
  // all_list runs once per entry, so __all__ is looked up again from the module's dict at every
  // step.
  if (all == nullptr || PyList_Append(all, name.get()) != 0) return false;
  return PyObject_SetAttr(module, name.get(), object.get()) == 0;
}

// Runs as the only Py_mod_exec slot of kModule. It returns 0 on success, or -1 with an exception
// set.
int exec_module(PyObject* module) {
  try {
    // The registrations rely on module-only calls such as PyModule_GetDict and
    // PyModule_GetNameObject, so any other object is refused first.
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "the exec step needs a module object");
      return -1;
    }
    // The first failed registration ends the exec with its error pending, and the libraries below
    // are not started.
    for (const Registration& registration : kRegistrations) {
      if (!register_one(module, registration)) return -1;
    }
    // SQLite and the HTTP client read the environment once, when they start: started here,
    // interpreter lock held, rather than by the first open or download, which run without it.
    sql::initialize_library();
    http::initialize_library();
#if KORVANE_WITH_TEST_HOOKS
    // The test hooks come last, after every public name and the library start-up. A false result
    // from them also fails the exec.
    return add_test_hooks_if_enabled(module) ? 0 : -1;
#else
    return 0;
#endif
  } catch (...) {
    // Any C++ exception from registration or library start-up is turned into a Python error here,
    // so none crosses back into the interpreter.
    raise_fault(kEnginePanic);
    return -1;
  }
}

// Holds only an exec slot, ended by the zeroed entry. With no Py_mod_create slot, the interpreter
// creates a plain module object for exec_module.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// m_size 0 declares no per-module state, and m_methods is nullptr, so functions enter the module
// only through kRegistrations.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_korvane", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace korvane::py

// PyModuleDef_Init selects multi-phase initialisation: it returns the definition itself, and the
// interpreter creates the module and then runs exec_module.
PyMODINIT_FUNC PyInit__korvane() { return PyModuleDef_Init(&korvane::py::kModule); }
