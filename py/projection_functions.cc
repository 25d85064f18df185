/*
 * Defines the module functions configure_projections and read_projections. Each binds its
 * arguments, resolves the Engine and runs the engine call through call_engine inside
 * guarded_entry. configure_projections converts its input in a fixed order: both sequences and
 * their element types first, then each spec's checks, then the NUL check of each drop name, so a
 * type error always surfaces before a value error. Results come back as records: a ProjectionDelta
 * from configure, and a list of ProjectionSpec records from read, which can be passed back to
 * configure unchanged.
 */
#include "py/projection_functions.h"

#include <string>
#include <vector>

#include "py/argument_binder.h"
#include "py/calling_convention.h"
#include "py/conversions.h"
#include "py/engine_class.h"
#include "py/entry_point.h"
#include "py/projection_spec_class.h"
#include "py/read_functions.h"

namespace korvane::py {

namespace {

// engine and specs are required; drop may be omitted, and configure_projections then finds its
// slot empty.
const Signature kConfigure("configure_projections", {{"engine", true}, {"specs", true}, {"drop", false, true}});
const Signature kRead("read_projections", {{"engine", true}});

// Adds a note naming the parameter to the pending exception and passes that exception on as the
// result.
std::unexpected<PendingError> with_note(const char* parameter) {
  add_note_to_current_exception(std::string("while processing '") + parameter + "'");
  return pending_already_set();
}

// The items of a sequence that is not a str (new references, in order).
PyResult<std::vector<PyRef>> sequence_items(PyObject* value, const char* parameter) {
  // A str is itself a sequence, so without this check "abc" would pass as three items; it is
  // refused with a TypeError carrying the note.
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return with_note(parameter);
  }
  if (!PySequence_Check(value)) return wrong_type(value, "Sequence", parameter);
  const Py_ssize_t size = PySequence_Size(value);
  // A negative size means len() raised; that error is kept and gets the note.
  if (size < 0) return with_note(parameter);
  std::vector<PyRef> items;
  items.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    if (!item) return with_note(parameter);
    items.push_back(std::move(item));
  }
  return items;
}

RecordValue text_list(const std::vector<std::string>& texts) {
  RecordList list;
  list.items.reserve(texts.size());
  for (const std::string& text : texts) list.items.emplace_back(text);
  return RecordValue(std::move(list));
}

PyObject* projection_delta_to_py(const ProjectionDelta& delta) {
  // Field order must match kPyProjectionDelta: built, dropped, deferred, unchanged,
  // vector_unsupported_kinds.
  return make_record(kPyProjectionDelta, {text_list(delta.built), text_list(delta.dropped), text_list(delta.deferred),
                                          RecordValue(delta.unchanged), text_list(delta.vector_unsupported_kinds)});
}

PyObject* configure_projections(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    auto bound = bind_arguments(kConfigure, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    auto engine = engine_argument((*bound)[0].get());
    if (!engine) return std::move(engine.error()).raise_null();
    // Binding layer: both sequences and their element types, in parameter order.
    auto spec_objects = sequence_items((*bound)[1].get(), "specs");
    if (!spec_objects) return std::move(spec_objects.error()).raise_null();
    std::vector<std::string> drops;
    // When drop is absent, drops stays empty and nothing is dropped.
    if ((*bound)[2]) {
      auto drop_objects = sequence_items((*bound)[2].get(), "drop");
      if (!drop_objects) return std::move(drop_objects.error()).raise_null();
      for (const PyRef& item : *drop_objects) {
        auto text = argument_str(item.get(), "drop");
        if (!text) return std::move(text.error()).raise_null();
        drops.push_back(std::move(*text));
      }
    }
    // Then each spec's own checks, then the NUL check of each drop name.
    std::vector<ProjectionSpec> specs;
    for (const PyRef& item : *spec_objects) {
      auto spec = projection_spec_to_engine(item.get(), "specs");
      if (!spec) return std::move(spec.error()).raise_null();
      specs.push_back(std::move(*spec));
    }
    // NUL checks of drop names run only after every spec has converted, so a bad spec is reported
    // before a bad drop name.
    for (const std::string& name : drops) {
      if (auto ok = validate_ffi_string(name); !ok) return std::move(ok.error()).raise_null();
    }
    // specs and drops are moved into the closure, and the engine receives an Interruption so that
    // a signal can stop the backfill.
    auto delta = call_engine(*engine, [specs = std::move(specs), drops = std::move(drops)](
                                          Engine& e, const time::Interruption& i) {
      return e.configure_projections(specs, drops, i);
    });
    if (!delta) return std::move(delta.error()).raise_null();
    return projection_delta_to_py(*delta);
  });
}

PyObject* read_projections(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    auto bound = bind_arguments(kRead, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    auto engine = engine_argument((*bound)[0].get());
    if (!engine) return std::move(engine.error()).raise_null();
    auto specs = call_engine(*engine, [](Engine& e) { return e.read_projections(); });
    if (!specs) return std::move(specs.error()).raise_null();
    // The list is pre-sized. On a failed conversion, returning nullptr releases it together with
    // the items already set, and the remaining NULL slots are tolerated by list deallocation.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(specs->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < specs->size(); ++i) {
      PyObject* item = projection_spec_from_engine((*specs)[i]);
      if (item == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals the item
    }
    return list.release();
  });
}

}  // namespace

// The field order here is the one projection_delta_to_py fills.
const RecordClass kPyProjectionDelta{
    "korvane._korvane.ProjectionDelta",
    "What configure_projections changed: the names of the projections it built,\n"
    "dropped or deferred.",
    {{"built", "A list of str: projections whose attribute rows were (re)built."},
     {"dropped", "A list of str: projections dropped."},
     {"deferred", "A list of str: projections with work left for later (rankable ones, and\n"
                  "vector ones, embedded in the background)."},
     {"unchanged", "A bool: True when nothing was built, dropped or deferred."},
     {"vector_unsupported_kinds", "A list of str: node kinds a vector projection would cover that have no\n"
                                  "source type, so are not embedded."}}};

PyMethodDef kConfigureProjectionsDef{
    "configure_projections", as_method(configure_projections), METH_VARARGS | METH_KEYWORDS,
    "configure_projections(engine, specs, drop=None)\n--\n\n"
    "Declarative and idempotent: the engine compares `specs` with the durable\n"
    "registry and backfills the difference. `drop` is explicit (omitting a\n"
    "projection never drops it); a destructive change to a live projection without a\n"
    "drop raises ProjectionDestructiveError.\n"
    "\n"
    "specs is a list of ProjectionSpec, drop a list of projection names. A\n"
    "projection with the searchable role and vector=True makes the node kinds that\n"
    "have a source type (note, todo, doc, article, email, paper, meeting)\n"
    "vector-indexed: the engine's embedder embeds their bodies in the background\n"
    "(see Engine.drain). Returns a ProjectionDelta. Raises InvalidArgumentError for\n"
    "an invalid spec, ClosingError after close.\n"
    "\n"
    "Its backfill holds the engine's writer lock and runs signal handlers (Ctrl-C stops\n"
    "it and rolls it back whole). A handler that calls this engine for that lock (a\n"
    "write, for example) gets OverloadedError at once; close() from a handler stops\n"
    "the call, which closes the engine and raises."};

PyMethodDef kReadProjectionsDef{"read_projections", as_method(read_projections), METH_VARARGS | METH_KEYWORDS,
    "read_projections(engine)\n--\n\n"
    "Returns every declared ProjectionSpec, sorted by name, as a list."};

}  // namespace korvane::py
