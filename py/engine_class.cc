/*
 * Defines the Python Engine type. It is a heap type whose instances hold a pointer to shared
 * handles for the engine and its open report, and instances are created only by the static open
 * method. open checks its arguments, runs Engine::open_with_choice through call_open on a copy of
 * the environment, and wraps the result. close, drain, write and __exit__ go through call_engine.
 * Search and telemetry methods pass through engine_method, and accessors that make no engine call
 * pass through own_process_only; both refuse a forked child's inherited engine first. The type
 * object is built once in g_engine_cell, and engine_handle_of lets other files recover the engine
 * from an instance.
 */
#include "py/engine_class.h"

#include <cmath>
#include <limits>

#include "py/argument_binder.h"
#include "py/calling_convention.h"
#include "py/conversions.h"
#include "py/dense_functions.h"
#include "py/engine_docs.h"
#include "py/entry_point.h"
#include "py/inherited_engine.h"
#include "py/interpreter_exit.h"
#include "py/once_cell.h"
#include "py/open_report_records.h"
#include "py/provider_methods.h"
#include "py/result_records.h"
#include "py/search_methods.h"
#include "py/write_item_translation.h"

namespace korvane::py {

namespace {

// Owned by exactly one EngineObject and deleted in engine_dealloc. The engine is a shared_ptr so
// that a call in flight can hold its own reference; the report is read only by open_report.
struct EngineHandles {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<const OpenReport> report;
};

// Instance layout: the Python object header, then the handles pointer, which engine_dealloc sets
// to null. sizeof(EngineObject) is the basicsize given in build_engine_type.
struct EngineObject {
  PyObject_HEAD
  EngineHandles* handles;
};

// Holds the type object so that engine_type builds it only once. engine_handle_of only peeks at
// it, so before the type exists no object matches.
OnceCell g_engine_cell;

// Assumes self is an Engine instance whose handles are still present. Every method in the table
// reaches its engine through this.
EngineHandles& handles_of(PyObject* self) { return *reinterpret_cast<EngineObject*>(self)->handles; }

void engine_dealloc(PyObject* self) {
  // The type is read before the object is freed because each instance of a heap type owns a
  // reference to its type. The final Py_DECREF releases that reference after tp_free.
  PyTypeObject* type = Py_TYPE(self);
  // Dropping the last handle closes the engine here, lock held; a call in flight on
  // another thread holds its own clone, so the engine then outlives this object. In a
  // forked child the engine is abandoned instead (Engine::belongs_to_this_process).
  delete reinterpret_cast<EngineObject*>(self)->handles;
  reinterpret_cast<EngineObject*>(self)->handles = nullptr;
  // The free function is taken from the type's own Py_tp_free slot, matching the Py_tp_alloc slot
  // used in new_engine_object.
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// Memory comes from the type's tp_alloc slot. The engine and report are moved into a new
// EngineHandles only after allocation succeeds, so a failed allocation leaves `opened` to be
// dropped.
PyObject* new_engine_object(OpenedEngine opened) {
  PyObject* type = engine_type();
  if (type == nullptr) return nullptr;
  auto* type_object = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type_object, Py_tp_alloc));
  PyObject* self = alloc(type_object, 0);
  if (self == nullptr) return nullptr;  // `opened` is dropped, which closes the engine again
  reinterpret_cast<EngineObject*>(self)->handles =
      new EngineHandles{std::move(opened.engine), std::move(opened.report)};
  return self;
}

// Whole milliseconds of a time-out in seconds: NaN, infinities, zero and negative values
// give 0; the product is truncated toward zero and saturates at the largest 64-bit value.
uint64_t timeout_milliseconds(double seconds) {
  // Examples: 2.5 s gives 2500, 0.0009 s gives 0 after truncation, and -1, 0, NaN or infinity give
  // 0.
  if (!std::isfinite(seconds) || seconds <= 0.0) return 0;
  const double product = seconds * 1000.0;
  // The constant is 2**64 as a double. Any product at or above it does not fit in uint64_t, so it
  // saturates instead of being converted out of range.
  if (product >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(product);
}

// Turns a void result into Python's convention: None on success, otherwise the pending error is
// raised and nullptr is returned.
PyObject* none_or_raise(PyResult<void> outcome) {
  if (!outcome) return std::move(outcome.error()).raise_null();
  Py_RETURN_NONE;
}

// ---- open ------------------------------------------------------------------------

const Signature kOpen("open", {{"path", true}, {"use_default_embedder"}});

// A static method, so its first parameter is unused. use_default_embedder is optional: an empty
// slot leaves it false, and a present value must pass argument_bool.
PyObject* engine_open(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    auto bound = bind_arguments(kOpen, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    auto path = argument_path((*bound)[0].get(), "path");
    if (!path) return std::move(path.error()).raise_null();
    bool use_default_embedder = false;
    if ((*bound)[1]) {
      auto flag = argument_bool((*bound)[1].get(), "use_default_embedder");
      if (!flag) return std::move(flag.error()).raise_null();
      use_default_embedder = *flag;
    }
    // A NUL character cannot be part of a file name: a refused argument, not a write.
    if (path->find('\0') != std::string::npos) {
      // The message starts with the shared NUL message and shows the path in quoted form.
      return PendingError(ExceptionClass::InvalidArgumentError,
                          std::string(kEmbeddedNulMessage) + ": the database path " + py::quoted(*path) +
                              " holds a NUL character, which no file name can contain")
          .raise_null();
    }
    EmbedderChoice choice = use_default_embedder ? EmbedderChoice(DefaultEmbedderChoice{})
                                                 : EmbedderChoice(NoEmbedderChoice{});
    install_exit_step();
    // The settings of the open and of the engine's threads come from a copy of the
    // environment taken here, with the interpreter lock held.
    auto opened = call_open([path = std::move(*path), choice = std::move(choice),
                             environment = process::Environment::capture()](
                                const time::Interruption& interruption) mutable {
      // Runs inside call_open with the interruption that call_open supplies. A successful engine
      // is passed to remember_engine before the result is returned.
      auto engine = Engine::open_with_choice(path, std::move(choice), interruption, environment);
      if (engine) remember_engine(engine->engine);
      return engine;
    });
    if (!opened) return std::move(opened.error()).raise_null();
    return new_engine_object(std::move(*opened));
  });
}

// ---- close and drain -------------------------------------------------------------

const Signature kClose("close", {});
const Signature kDrain("drain", {{"timeout_s"}});

// Closes by the calling convention. In a child that inherited the engine through fork
// there is nothing of this process's to close: the call succeeds and does nothing.
PyResult<void> close_engine(const std::shared_ptr<Engine>& engine) {
  // A null engine skips the process check and goes on to call_engine.
  if (engine && !engine->belongs_to_this_process()) return {};
  return call_engine(engine, [](Engine& e) { return e.close(); });
}

// Takes no arguments. Binding still runs, so unexpected arguments raise instead of being ignored.
PyObject* engine_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    if (auto bound = bind_arguments(kClose, args, kwargs); !bound) return std::move(bound.error()).raise_null();
    return none_or_raise(close_engine(handles_of(self).engine));
  });
}

// timeout_s is optional. Leaving it out, and any value that timeout_milliseconds maps to 0 (zero,
// negative, NaN, infinity), both pass 0 ms to Engine::drain.
PyObject* engine_drain(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    auto bound = bind_arguments(kDrain, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    uint64_t timeout_ms = 0;
    if ((*bound)[0]) {
      auto seconds = argument_f64((*bound)[0].get(), "timeout_s");
      if (!seconds) return std::move(seconds.error()).raise_null();
      timeout_ms = timeout_milliseconds(*seconds);
    }
    return none_or_raise(call_engine(handles_of(self).engine,
                                     [timeout_ms](Engine& engine, const time::Interruption& interruption) {
                                       return engine.drain(timeout_ms, interruption);
                                     }));
  });
}

// ---- the with statement ------------------------------------------------------------

const Signature kEnter("__enter__", {});
// __exit__ requires the three arguments of the with protocol. They are bound but not used, because
// closing does not depend on how the block ended.
const Signature kExit("__exit__", {{"exc_type", true}, {"exc_value", true}, {"traceback", true}});

PyObject* engine_enter(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    if (auto bound = bind_arguments(kEnter, args, kwargs); !bound) return std::move(bound.error()).raise_null();
    // Returns a new reference to the same object, so `with Engine.open(p) as e` binds e to this
    // engine.
    return Py_NewRef(self);
  });
}

// Closes like close(); returns None, so an exception of the with block goes on.
PyObject* engine_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    if (auto bound = bind_arguments(kExit, args, kwargs); !bound) return std::move(bound.error()).raise_null();
    return none_or_raise(close_engine(handles_of(self).engine));
  });
}

// ---- open report -----------------------------------------------------------------

const Signature kOpenReport("open_report", {});

// Reads the report stored at open time and makes no engine call, which is why the method table
// wraps it in own_process_only.
PyObject* engine_open_report(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    if (auto bound = bind_arguments(kOpenReport, args, kwargs); !bound) return std::move(bound.error()).raise_null();
    return open_report_to_py(*handles_of(self).report);
  });
}

// ---- write -----------------------------------------------------------------------

const Signature kWrite("write", {{"batch", true}});

// batch must be a list. translate_write_batch converts every item before the engine is called, so
// one invalid item raises and nothing is written. The translated items are moved into the lambda.
PyObject* engine_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    auto bound = bind_arguments(kWrite, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    auto batch = argument_list((*bound)[0].get(), "batch");
    if (!batch) return std::move(batch.error()).raise_null();
    auto items = translate_write_batch(*batch);
    if (!items) return std::move(items.error()).raise_null();
    auto receipt = call_engine(handles_of(self).engine,
                               [items = std::move(*items)](Engine& engine, const time::Interruption& interruption) {
                                 return engine.write(items, interruption);
                               });
    if (!receipt) return std::move(receipt.error()).raise_null();
    return write_receipt_to_py(*receipt);
  });
}

// ---- accessors (lock held, no engine call of their own) ---------------------------

const Signature kCounters("counters", {});
const Signature kSetProfiling("set_profiling", {{"enabled", true}});
const Signature kSetSlowThreshold("set_slow_threshold_ms", {{"value", true}});
const Signature kDenseDisabled("dense_disabled", {});
const Signature kDenseDisabledReason("dense_disabled_reason", {});
const Signature kRefusalCount("vector_equivalence_refusal_count", {});

// Calls the engine directly with the interpreter lock held, without call_engine. The in-process
// check comes from own_process_only.
PyObject* engine_counters(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    if (auto bound = bind_arguments(kCounters, args, kwargs); !bound) return std::move(bound.error()).raise_null();
    return counter_snapshot_to_py(handles_of(self).engine->counters());
  });
}

PyObject* engine_set_profiling(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    auto bound = bind_arguments(kSetProfiling, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    auto enabled = argument_bool((*bound)[0].get(), "enabled");
    if (!enabled) return std::move(enabled.error()).raise_null();
    // set_profiling's engine error is converted here by engine_error_to_py, since this path does
    // not go through call_engine.
    if (auto ok = handles_of(self).engine->set_profiling(*enabled); !ok) {
      return engine_error_to_py(std::move(ok.error())).raise_null();
    }
    Py_RETURN_NONE;
  });
}

PyObject* engine_set_slow_threshold_ms(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    auto bound = bind_arguments(kSetSlowThreshold, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    // The value must pass argument_u64 before it reaches set_slow_threshold_ms.
    auto value = argument_u64((*bound)[0].get(), "value");
    if (!value) return std::move(value.error()).raise_null();
    handles_of(self).engine->set_slow_threshold_ms(*value);
    Py_RETURN_NONE;
  });
}

PyObject* engine_dense_disabled(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    if (auto bound = bind_arguments(kDenseDisabled, args, kwargs); !bound) {
      return std::move(bound.error()).raise_null();
    }
    return PyBool_FromLong(handles_of(self).engine->dense_disabled() ? 1 : 0);
  });
}

PyObject* engine_dense_disabled_reason(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    if (auto bound = bind_arguments(kDenseDisabledReason, args, kwargs); !bound) {
      return std::move(bound.error()).raise_null();
    }
    auto reason = handles_of(self).engine->dense_disabled_reason();
    if (!reason) Py_RETURN_NONE;
    // Decoded with "replace", so invalid UTF-8 bytes in the reason become U+FFFD instead of
    // raising UnicodeDecodeError.
    return PyUnicode_DecodeUTF8(reason->data(), static_cast<Py_ssize_t>(reason->size()), "replace");
  });
}

PyObject* engine_refusal_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    if (auto bound = bind_arguments(kRefusalCount, args, kwargs); !bound) return std::move(bound.error()).raise_null();
    // The count is returned as a Python int built from an unsigned long long.
    return PyLong_FromUnsignedLongLong(handles_of(self).engine->vector_equivalence_refusal_count());
  });
}

// ---- search and telemetry (search_methods.cc) -------------------------------------

template <PyObject* (*Method)(const std::shared_ptr<Engine>&, PyObject*, PyObject*)>
PyObject* engine_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The inherited-engine refusal comes before Method parses its arguments, so in a forked child
  // even a call with bad arguments raises the inheritance refusal.
  return guarded_entry([&]() -> PyObject* {
    const std::shared_ptr<Engine>& engine = handles_of(self).engine;
    if (auto owned = refuse_if_inherited(*engine); !owned) return std::move(owned.error()).raise_null();
    return Method(engine, args, kwargs);
  });
}

// The methods that keep the interpreter lock make no engine call, so they check the
// owning process here: in a forked child they are refused like every other call.
template <KeywordFunction Accessor>
PyObject* own_process_only(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Same order as engine_method: the process check runs first, then the accessor binds its own
  // arguments.
  return guarded_entry([&]() -> PyObject* {
    if (auto owned = refuse_if_inherited(*handles_of(self).engine); !owned) {
      return std::move(owned.error()).raise_null();
    }
    return Accessor(self, args, kwargs);
  });
}

// ---- the class -------------------------------------------------------------------

PyMethodDef kEngineMethods[] = {
    {"open", as_method(engine_open), METH_VARARGS | METH_KEYWORDS | METH_STATIC, docs::kOpen},
    {"close", as_method(engine_close), METH_VARARGS | METH_KEYWORDS, docs::kClose},
    {"drain", as_method(engine_drain), METH_VARARGS | METH_KEYWORDS, docs::kDrain},
    {"open_report", as_method(own_process_only<engine_open_report>), METH_VARARGS | METH_KEYWORDS,
     docs::kOpenReport},
    {"write", as_method(engine_write), METH_VARARGS | METH_KEYWORDS, docs::kWrite},
    {"search", as_method(engine_method<engine_search>), METH_VARARGS | METH_KEYWORDS, docs::kSearch},
    {"search_projected_text", as_method(engine_method<engine_search_projected_text>), METH_VARARGS | METH_KEYWORDS,
     docs::kSearchProjectedText},
    {"search_text_only", as_method(engine_method<engine_search_text_only>), METH_VARARGS | METH_KEYWORDS,
     docs::kSearchTextOnly},
    {"embed", as_method(engine_embed), METH_VARARGS | METH_KEYWORDS, docs::kEmbed},
    {"record_feedback", as_method(engine_method<engine_record_feedback>), METH_VARARGS | METH_KEYWORDS,
     docs::kRecordFeedback},
    {"enable_telemetry", as_method(engine_method<engine_enable_telemetry>), METH_VARARGS | METH_KEYWORDS,
     docs::kEnableTelemetry},
    {"counters", as_method(own_process_only<engine_counters>), METH_VARARGS | METH_KEYWORDS, docs::kCounters},
    {"set_profiling", as_method(own_process_only<engine_set_profiling>), METH_VARARGS | METH_KEYWORDS,
     docs::kSetProfiling},
    {"set_slow_threshold_ms", as_method(own_process_only<engine_set_slow_threshold_ms>), METH_VARARGS | METH_KEYWORDS,
     docs::kSetSlowThreshold},
    {"dense_disabled", as_method(own_process_only<engine_dense_disabled>), METH_VARARGS | METH_KEYWORDS,
     docs::kDenseDisabled},
    {"dense_disabled_reason", as_method(own_process_only<engine_dense_disabled_reason>), METH_VARARGS | METH_KEYWORDS,
     docs::kDenseDisabledReason},
    {"vector_equivalence_refusal_count", as_method(own_process_only<engine_refusal_count>),
     METH_VARARGS | METH_KEYWORDS, docs::kRefusalCount},
    {"last_telemetry_query_id", as_method(engine_method<engine_last_telemetry_query_id>), METH_VARARGS | METH_KEYWORDS,
     docs::kLastTelemetryQueryId},
    {"ingest_with_extractor", as_method(engine_method<engine_ingest_with_extractor>), METH_VARARGS | METH_KEYWORDS,
     docs::kIngestWithExtractor},
    {"consolidate_with_provider", as_method(engine_method<engine_consolidate_with_provider>),
     METH_VARARGS | METH_KEYWORDS, docs::kConsolidateWithProvider},
    {"attach_logging_subscriber", as_method(engine_method<engine_attach_logging_subscriber>),
     METH_VARARGS | METH_KEYWORDS, docs::kAttachLoggingSubscriber},
    {"__enter__", as_method(own_process_only<engine_enter>), METH_VARARGS | METH_KEYWORDS, docs::kEnter},
    {"__exit__", as_method(engine_exit), METH_VARARGS | METH_KEYWORDS, docs::kExit},
    {nullptr, nullptr, 0, nullptr},
};

// Engine sets only three slots: dealloc, the method table and the docstring. It has no
// Py_TPFLAGS_BASETYPE, so it cannot be subclassed from Python.
PyObject* build_engine_type() {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
      {Py_tp_methods, kEngineMethods},
      {Py_tp_doc, const_cast<char*>(docs::kEngine)},
      {0, nullptr},
  };
  // Py_TPFLAGS_DISALLOW_INSTANTIATION makes Engine() raise TypeError, so instances come only from
  // new_engine_object through open. IMMUTABLETYPE stops attributes from being set on the class.
  PyType_Spec spec = {"korvane._korvane.Engine", static_cast<int>(sizeof(EngineObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return PyType_FromSpec(&spec);
}

}  // namespace

// Returns the type held by the cell, built with build_engine_type the first time it is needed.
PyObject* engine_type() { return g_engine_cell.get_or_build(build_engine_type); }

// Returns a pointer into the object's handles, valid only while the object is alive. It returns
// nullptr when the type was never built, the object is null or not an Engine, or its handles were
// cleared.
const std::shared_ptr<Engine>* engine_handle_of(PyObject* object) {
  PyObject* type = g_engine_cell.peek();
  if (type == nullptr || object == nullptr) return nullptr;
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type))) return nullptr;
  auto* handles = reinterpret_cast<EngineObject*>(object)->handles;
  return handles != nullptr ? &handles->engine : nullptr;
}

}  // namespace korvane::py
