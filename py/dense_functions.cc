/*
 * Exposes the engine's dense-embedding side to Python. Engine.embed runs the engine's embedder on
 * one checked text and returns a list of floats. The module functions read_projection_status and
 * read_embedding_readiness take the engine as an argument and turn the engine's status structs
 * into record objects. Every entry point binds its arguments against a Signature, raises the error
 * of the first step that fails, and runs the engine call through call_engine. The three
 * RecordClass constants at the end give the record layouts; their field order must match the
 * positional value lists that status_to_py and readiness_to_py build.
 */
#include "py/dense_functions.h"

#include <string>
#include <vector>

#include "py/argument_binder.h"
#include "py/calling_convention.h"
#include "py/conversions.h"
#include "py/engine_class.h"
#include "py/entry_point.h"
#include "py/read_functions.h"

namespace korvane::py {

namespace {

// Each signature has one parameter, so a successful binding has one slot, read as (*bound)[0].
const Signature kStatus("read_projection_status", {{"engine", true}});
const Signature kReadiness("read_embedding_readiness", {{"engine", true}});
const Signature kEmbed("embed", {{"text", true}});

// One RecordValue per string, in the same order. An empty vector gives an empty list, which
// readiness_to_py uses for remediations when the engine gave no details.
RecordValue text_list(const std::vector<std::string>& texts) {
  RecordList list;
  list.items.reserve(texts.size());
  for (const std::string& text : texts) list.items.emplace_back(text);
  return RecordValue(std::move(list));
}

// std::monostate is the value these records use for the "A str or None" fields, so an absent
// string becomes None on the Python side.
RecordValue optional_text(const std::optional<std::string>& text) {
  return text ? RecordValue(*text) : RecordValue(std::monostate{});
}

// The four values are positional and follow kPyProjectionRuntimeStatus's field order:
// availability, reason word, entries, unsupported kinds. Reordering either side swaps fields. The
// reason enum is turned into its word, for example "none" when the embedder is available.
PyObject* status_to_py(const ProjectionRuntimeStatus& status) {
  RecordList entries;
  for (const ProjectionRuntimeStatusEntry& entry : status.projections) {
    // Each projection becomes a nested record of its RecordClass and two values, name then
    // dense_readiness word, kept in the engine's order of status.projections.
    entries.items.emplace_back(NestedRecord{
        &kPyProjectionRuntimeStatusEntry,
        {RecordValue(entry.name), RecordValue(std::string(projection_dense_readiness_word(entry.dense_readiness)))}});
  }
  return make_record(kPyProjectionRuntimeStatus,
                     {RecordValue(status.runtime_embedder_available),
                      RecordValue(std::string(runtime_unavailability_reason_word(status.runtime_unavailability_reason))),
                      RecordValue(std::move(entries)), text_list(status.vector_unsupported_kinds)});
}

// details is optional. When it is absent, code, operation and documentation_url become None and
// remediations becomes an empty list, so these four fields carry values only when the engine
// supplied details. The nine values follow kPyEmbeddingReadiness's field order, ending with
// last_commit_failure, which is None when absent.
PyObject* readiness_to_py(const EmbeddingReadiness& readiness) {
  const auto& d = readiness.details;
  return make_record(kPyEmbeddingReadiness,
                     {RecordValue(std::string(readiness_state_word(readiness.state))),
                      RecordValue(readiness.usable_embedder), RecordValue(readiness.pending_count),
                      text_list(readiness.affected_kinds), optional_text(d ? std::optional(d->code) : std::nullopt),
                      optional_text(d ? std::optional(d->operation) : std::nullopt),
                      text_list(d ? d->remediations : std::vector<std::string>{}),
                      optional_text(d ? std::optional(d->documentation_url) : std::nullopt),
                      optional_text(readiness.last_commit_failure)});
}

// This is a module function, so its first parameter is unused. The engine arrives as an ordinary
// argument, and engine_argument turns the bound object into an engine handle or an error that is
// raised before any engine call.
PyObject* read_projection_status(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    auto bound = bind_arguments(kStatus, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    auto engine = engine_argument((*bound)[0].get());
    if (!engine) return std::move(engine.error()).raise_null();
    // This lambda takes only the Engine. The write and drain lambdas in engine_class.cc also take
    // an Interruption, and call_engine is used with both shapes.
    auto status = call_engine(*engine, [](Engine& e) { return e.read_projection_status(); });
    if (!status) return std::move(status.error()).raise_null();
    return status_to_py(*status);
  });
}

// Same steps as read_projection_status: bind, resolve the engine argument, call, then convert with
// readiness_to_py.
PyObject* read_embedding_readiness(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    auto bound = bind_arguments(kReadiness, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    auto engine = engine_argument((*bound)[0].get());
    if (!engine) return std::move(engine.error()).raise_null();
    auto readiness = call_engine(*engine, [](Engine& e) { return e.read_embedding_readiness(); });
    if (!readiness) return std::move(readiness.error()).raise_null();
    return readiness_to_py(*readiness);
  });
}

}  // namespace

// Installed as the instance method Engine.embed, so self is the engine object and the handle comes
// from engine_handle_of, not from an argument. The text goes through argument_str and then
// validate_ffi_string, so a NUL byte is refused as WriteValidationError before the engine sees it.
PyObject* engine_embed(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    auto bound = bind_arguments(kEmbed, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    auto text = argument_str((*bound)[0].get(), "text");
    if (!text) return std::move(text.error()).raise_null();
    if (auto ok = validate_ffi_string(*text); !ok) return std::move(ok.error()).raise_null();
    const std::shared_ptr<Engine>* engine = engine_handle_of(self);
    // The text is moved into the lambda, so the engine call owns its own string.
    auto vector = call_engine(*engine, [text = std::move(*text)](Engine& e) { return e.embed_text(text); });
    if (!vector) return std::move(vector.error()).raise_null();
    // The list is created at its final length and filled by index. Each element is the vector's
    // value converted to double, so a vector of three values gives a list of three floats in the
    // same order.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(vector->size())));
    // PyList_New sets MemoryError when it fails, so returning nullptr raises it.
    if (!list) return nullptr;
    for (size_t i = 0; i < vector->size(); ++i) {
      PyObject* value = PyFloat_FromDouble(static_cast<double>((*vector)[i]));
      // PyFloat_FromDouble has already set the error. The partly filled list is still held by
      // `list` when this returns.
      if (value == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), value);  // steals the value
    }
    // release() hands the list's reference to the caller as the return value instead of dropping
    // it.
    return list.release();
  });
}

// The field names, in order, are the positions that status_to_py fills for each entry.
const RecordClass kPyProjectionRuntimeStatusEntry{
    "korvane._korvane.ProjectionRuntimeStatusEntry",
    "The Python-native form of one entry in the pure projection-status facade.\n\n"
    "One declared projection in ProjectionRuntimeStatus.projections.",
    {{"name", "A str: the projection's name."},
     {"dense_readiness", "A str: \"not_declared\" (the projection has no vector part),\n"
                         "\"unavailable\" (no usable embedder), \"embedding\" (rows wait for their\n"
                         "vectors) or \"ready\"."}}};

// The four fields, in order, match the values passed to make_record in status_to_py.
const RecordClass kPyProjectionRuntimeStatus{
    "korvane._korvane.ProjectionRuntimeStatus",
    "The Python-native form of the pure projection-runtime status facade.\n\n"
    "What read_projection_status returns: whether the background embedding runtime\n"
    "can work, and how far each declared projection is.",
    {{"runtime_embedder_available", "A bool: whether the background runtime has a usable embedder."},
     {"runtime_unavailability_reason", "A str: why not, \"no_runtime\" (the engine was opened without an\n"
                                       "embedder) or \"vector_equivalence_disabled\" (the vector arm was\n"
                                       "disabled at open); \"none\" when it is available."},
     {"projections", "A list of ProjectionRuntimeStatusEntry, one per declared projection, by\n"
                     "name."},
     {"vector_unsupported_kinds", "A list of str: node kinds a vector projection would cover that have no\n"
                                  "source type, so are not embedded."}}};

// The nine fields, in order, match the values passed to make_record in readiness_to_py. The four
// detail fields come from readiness.details.
const RecordClass kPyEmbeddingReadiness{
    "korvane._korvane.EmbeddingReadiness",
    "Whether rows wait for an embedding, and what to do when nothing can embed them:\n"
    "what read_embedding_readiness returns. The last four fields are set when state\n"
    "is \"blocked\", as on the EmbedderRequiredError that Engine.drain raises then.",
    {{"state", "A str: \"ready\" (nothing waits), \"processing\" (rows wait and the\n"
               "embedder works on them), \"deferred\" (rows wait, the vector arm is disabled)\n"
               "or \"blocked\" (rows wait and the engine has no embedder)."},
     {"usable_embedder", "A bool: whether the engine has an embedder it can use."},
     {"pending_count", "An int: the rows waiting for a vector."},
     {"affected_kinds", "A list of str: the kinds of those rows, sorted (\"edge_fact\" for edges)."},
     {"code", "A str or None: \"KVN_EMBEDDER_REQUIRED\" when blocked."},
     {"operation", "A str or None: \"vector_projection\", or \"graph_edge_body_projection\"\n"
                   "when edges wait."},
     {"remediations", "A list of str: what can unblock it (\"configure_default_embedder\": open\n"
                      "with use_default_embedder=True, ...); empty unless blocked."},
     {"documentation_url", "A str or None: where the error is explained."},
     {"last_commit_failure", "A str or None: while rows wait, why the background runtime's last\n"
                             "commit of their vectors failed (the database file and the system's\n"
                             "reason, \"I/O error on the database ...\"), until one goes through:\n"
                             "the rows then wait for the disk, not for the embedder."}}};

// The docstring's first line, followed by "--" and a blank line, is CPython's text-signature form,
// so Python shows read_projection_status(engine) as the signature.
PyMethodDef kReadProjectionStatusDef{
    "read_projection_status", as_method(read_projection_status), METH_VARARGS | METH_KEYWORDS,
    "read_projection_status(engine)\n--\n\n"
    "Reads the current projection-runtime status without changing configuration or\n"
    "scheduling work; it may take the engine's writer lock and is not a\n"
    "reader-thread request.\n"
    "\n"
    "Returns a ProjectionRuntimeStatus: whether the background runtime has a usable\n"
    "embedder (and why not), and each projection's dense readiness (\"not_declared\",\n"
    "\"unavailable\", \"embedding\" or \"ready\")."};

// Same text-signature convention. The function is registered at module level, not on the Engine
// type.
PyMethodDef kReadEmbeddingReadinessDef{
    "read_embedding_readiness", as_method(read_embedding_readiness), METH_VARARGS | METH_KEYWORDS,
    "read_embedding_readiness(engine)\n--\n\n"
    "Whether the background embedding is done, as an EmbeddingReadiness: state\n"
    "\"ready\" (nothing pending), \"processing\", \"deferred\" (the dense arm is\n"
    "disabled) or \"blocked\" (rows wait for a vector and the engine has no embedder;\n"
    "code, remediations and documentation_url then say what to do), with\n"
    "pending_count and affected_kinds."};

}  // namespace korvane::py
