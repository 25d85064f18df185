/*
 * Builds the module's exception classes lazily from a fixed table and turns pending errors into
 * the interpreter's current exception. Each class is made on first request through its own cell,
 * creating its parent first, so asking for KindNotVectorIndexedError also builds VectorError and
 * EngineError. PendingError moves between three states: a class with a message, a made exception
 * object that can carry attributes, or an exception already set in the interpreter.
 * make_object_now must run before attributes are set, and raise consumes the pending error at the
 * end. A failure to create a type is reported as the fault exception, EnginePanic, which derives
 * from BaseException.
 */
#include "py/exceptions.h"

#include <array>

#include "py/once_cell.h"

namespace korvane::py {

namespace {

// One row of the class table. The bare name gets the _korvane. prefix when the type object is
// made.
struct ExceptionSpec {
  std::string_view name;
  ExceptionClass parent;  // EngineError's own entry names itself: its parent is Exception
  // When it is raised and what to do about it: the class's help text.
  const char* doc;
};

// Indexed by the ExceptionClass value, so row i must describe enumerator i. The table order has to
// match the first 31 enumerators, and exception_class_named relies on the same order to map a name
// back. Every parent other than EngineError's own sits earlier in the table, so the recursive
// build in module_exception_type always ends.
constexpr std::array<ExceptionSpec, kModuleExceptionCount> kSpecs = {{
    {"EngineError", ExceptionClass::EngineError,
     "The root of every error korvane raises; never raised itself. Catch it to\n"
     "handle any failure of the engine; its subclasses say what failed, and some carry\n"
     "the details as attributes. Wrong argument types and counts raise Python's own\n"
     "TypeError, OverflowError, ValueError or KeyError instead."},
    {"StorageError", ExceptionClass::EngineError,
     "The database file could not be opened, read or written: Engine.open on a path\n"
     "that is a directory, a FIFO or read-only, a full disk, an SQLite failure during\n"
     "an operation, or a database file moved or deleted while open. The message names\n"
     "what failed and why. A write that raised it was not written; mend the cause\n"
     "(free space, permissions, the file's place) and call again."},
    {"ProjectionError", ExceptionClass::EngineError,
     "A failure of a projection's derived rows. Reserved: this build does not raise\n"
     "it."},
    {"VectorError", ExceptionClass::EngineError,
     "A failure of the vector index. Reserved: this build does not raise it; the\n"
     "parent of KindNotVectorIndexedError."},
    {"KindNotVectorIndexedError", ExceptionClass::VectorError,
     "A vector operation on a node kind that is not vector-indexed. Reserved: this\n"
     "build does not raise it."},
    {"EmbedderError", ExceptionClass::EngineError,
     "The embedder failed. Engine.open(path, use_default_embedder=True) raises it when\n"
     "the model cannot be loaded (offline without a cached copy, a file that does not\n"
     "match its pinned digest: the message says which file, where it is looked for and\n"
     "how to put it there, see \"Model files\" in help(korvane)); Engine.embed and\n"
     "embed_batch_cls raise it when embedding fails. The parent of the device-policy\n"
     "errors, EmbedderNotConfiguredError and EmbedderRequiredError."},
    {"EmbedDevicePolicyError", ExceptionClass::EmbedderError,
     "KORVANE_EMBED_DEVICE asks for a device this machine or build cannot give (a\n"
     "value other than auto, cpu or cuda:N, or a CUDA device that is missing or\n"
     "unusable): Engine.open(path, use_default_embedder=True) fails with it. kind says\n"
     "why (\"invalid_policy\", \"cuda_not_compiled\", \"no_visible_cuda_device\", ...),\n"
     "ordinal is the N asked for (None for an invalid value). Set the variable to auto\n"
     "or cpu, or unset it."},
    {"RerankerDevicePolicyError", ExceptionClass::EmbedderError,
     "KORVANE_RERANK_DEVICE asks for a device this machine or build cannot give:\n"
     "Engine.open fails with it, and so does a search that reranks (rerank_depth\n"
     "above 0) once the cross-encoder's device was refused. kind and ordinal as for\n"
     "EmbedDevicePolicyError. Set the variable to auto or cpu, or unset it."},
    {"EmbedderNotConfiguredError", ExceptionClass::EmbedderError,
     "An operation needs an embedder and has none: Engine.embed on an engine opened\n"
     "without use_default_embedder=True, or embed_batch_cls when the default model's\n"
     "files cannot be had (the message says why). Open the engine with\n"
     "use_default_embedder=True, or make the model files available."},
    {"EmbedderRequiredError", ExceptionClass::EmbedderError,
     "Rows wait for a vector and the engine has no embedder to make it: raised by\n"
     "Engine.drain on an engine opened without use_default_embedder=True while\n"
     "vector-indexed rows written earlier with an embedder, or edges with a body, are\n"
     "not embedded yet. Attributes: code (\"KVN_EMBEDDER_REQUIRED\"), operation\n"
     "(\"vector_projection\" or \"graph_edge_body_projection\"), state (\"blocked\"),\n"
     "remediations (what can unblock it, \"configure_default_embedder\" first) and\n"
     "documentation_url. Open the file with use_default_embedder=True to embed them."},
    {"SchedulerError", ExceptionClass::EngineError,
     "Engine.drain's time-out passed while background embedding work was still\n"
     "pending (the message says after how long and how many rows wait). The work goes\n"
     "on in the background: call drain again with a longer timeout_s."},
    {"OpStoreError", ExceptionClass::EngineError,
     "An operational record could not be stored: its collection was never declared.\n"
     "Declare the collection first (an admin_schema write item, or admin_configure),\n"
     "then write the record. The batch was not written."},
    {"WriteValidationError", ExceptionClass::EngineError,
     "An input is malformed, so nothing was written or read: a write item with a\n"
     "missing, unknown or wrongly typed field (the message names the item and the\n"
     "field), an empty batch, a text argument that is not a str (the message names the\n"
     "argument or field, the type it takes and the type given), a text holding a NUL\n"
     "character or a lone surrogate, a blank search query, an empty or reserved\n"
     "(\"_\"-prefixed) source_id, or a malformed rerank passage. Mend the input the\n"
     "message names."},
    {"SchemaValidationError", ExceptionClass::EngineError,
     "A JSON Schema refused a write (Engine.write, admin_configure): an operational\n"
     "record's body does not satisfy its collection's schema (or names another\n"
     "collection's schema), or a collection declaration is unusable (a blank name, an\n"
     "unknown kind, a schema that is not valid JSON Schema or refers outside itself).\n"
     "The batch was not written; mend the record or the declaration."},
    {"OverloadedError", ExceptionClass::EngineError,
     "The engine refused work it could not take on: a call made from a signal handler\n"
     "while the interrupted call holds a lock that the new one needs (inside\n"
     "configure_projections, erase_source or purge: configure_projections, transition,\n"
     "drain, erase_source, purge, and inside configure_projections also writes and\n"
     "some reads). The message names the lock. Let the handler raise instead, or call\n"
     "the engine once the interrupted call has returned."},
    {"ClosingError", ExceptionClass::EngineError,
     "The engine is closed: every call that needs the database or the background work\n"
     "raises it once close() has begun (counters() and the other accessors still\n"
     "answer). Also raised in a forked child on the Engine it inherited, which belongs\n"
     "to the parent process. Open the file again with Engine.open."},
    {"DatabaseLockedError", ExceptionClass::EngineError,
     "Engine.open found another engine holding the file (one engine per file, in\n"
     "this process or another). holder_pid is the id of the process that holds it,\n"
     "or None when unknown. Close that engine first, or share the one Engine object\n"
     "between your threads."},
    {"CorruptionError", ExceptionClass::EngineError,
     "Engine.open found the file damaged: its header, its schema or its write-ahead\n"
     "log cannot be read, the embedder identity stored in it is inconsistent, or\n"
     "another program changed its content in a way korvane cannot work on (the\n"
     "message names the table, what is wrong and how to set it right). Attributes:\n"
     "kind, stage, recovery_hint_code (for example \"E_CORRUPT_HEADER\") and\n"
     "doc_anchor. Nothing was changed; restore the file from a copy, or move it away\n"
     "to start afresh. An operation that meets rows out of step raises it too, with\n"
     "stage None."},
    {"IncompatibleSchemaVersionError", ExceptionClass::EngineError,
     "Engine.open found a file whose schema this build cannot use: written by a\n"
     "newer build, or in an older layout it does not migrate (open it with the build\n"
     "that wrote it), or a database of another application, none of whose tables is\n"
     "korvane's (check the path). The file was left as it was."},
    {"MigrationError", ExceptionClass::EngineError,
     "Engine.open could not bring the file's schema up to date: a migration step\n"
     "failed (the message names it and the versions). The step rolled back and the\n"
     "steps before it stay done; mend the cause (disk space, permissions) and open\n"
     "again."},
    {"EmbedderIdentityMismatchError", ExceptionClass::EngineError,
     "Engine.open: the file's vectors were made by another embedder than the one\n"
     "supplied (attributes stored_name, stored_revision, supplied_name,\n"
     "supplied_revision). Open the file with the embedder that made them."},
    {"EmbedderDimensionMismatchError", ExceptionClass::EngineError,
     "Engine.open: the file's vectors have another length than the supplied\n"
     "embedder's (attributes stored and supplied, the two dimensions). Open the file\n"
     "with the embedder that made them."},
    {"ExtractorError", ExceptionClass::EngineError,
     "Engine.ingest_with_extractor failed: the extractor program could not be\n"
     "started, exited, broke the line protocol or did not answer in time (the message\n"
     "says which; when it ended without answering, it quotes the last lines the\n"
     "program wrote to standard error). The child was killed and reaped; batches\n"
     "written before the failure stay written. Mend the program and call again."},
    {"ConsolidatorError", ExceptionClass::EngineError,
     "Engine.consolidate_with_provider failed: the consolidator program could not be\n"
     "started, exited, broke the protocol or gave an unusable verdict. The child was\n"
     "killed and reaped; the cluster in progress was rolled back, clusters done before\n"
     "stay applied."},
    {"InvalidFilterError", ExceptionClass::EngineError,
     "A filter cannot be applied: a read_list predicate on a path outside the allowed\n"
     "ones ($.tags, $.kind, $.status, $.priority, $.created_at, $.action_kind), a\n"
     "search attributes filter on a name that is not a declared filterable\n"
     "projection, or search_projected_text on a name that is not a declared\n"
     "searchable projection. The message says which."},
    {"InvalidArgumentError", ExceptionClass::EngineError,
     "An argument has the right type but a value the engine does not take: a search\n"
     "limit outside 1 to 100, a query longer than 65536 bytes, a view a search cannot\n"
     "honour, a graph depth above 3, an unknown direction or lifecycle state word, an\n"
     "invalid ProjectionSpec, record_feedback without telemetry. The message says\n"
     "which."},
    {"VectorEquivalenceMismatchError", ExceptionClass::EngineError,
     "Engine.search on an engine whose vector arm was disabled at open (its\n"
     "self-check found stored vectors that do not match the embedder); reason says\n"
     "why. Engine.search_text_only still answers; OpenReport.dense_disabled_reason\n"
     "tells more."},
    {"IllegalTransitionError", ExceptionClass::EngineError,
     "transition or purge asked for a lifecycle move that is not allowed from the\n"
     "node's state (or named a node that does not exist). Attributes from_state,\n"
     "to_state and legal (the states it may move to). Move it through a legal state\n"
     "first (purge needs \"deleted\")."},
    {"NotLifecycleAddressableError", ExceptionClass::EngineError,
     "transition or purge was given a content or passage id (\"h:...\", \"p:...\";\n"
     "id_space says which) instead of a logical id: only nodes written with a\n"
     "logical_id are moved, deleted or purged by id. Rows without one go by\n"
     "erase_source."},
    {"ErasureIncompleteError", ExceptionClass::EngineError,
     "erase_source or purge committed its deletion but could not finish the erasure at\n"
     "rest; every failure after the commit is this error, never one that says nothing\n"
     "was written. stage names the first step that failed (\"telemetry_redaction\": the\n"
     "erased ids could not be removed from a telemetry file, or the records of what is\n"
     "owed could not be read or cleared; \"wal_checkpoint\": the write-ahead log could\n"
     "not be truncated, because a reader in another process, or a read running for over\n"
     "2 s, kept it busy, or the disk is full or failing), and detail says what was done,\n"
     "why each step failed, what is still owed and what settles it. erasure_report is\n"
     "the EraseReport of erase_source (None for purge): the rows are gone. What is owed\n"
     "is done by a later erasure (any, even of a source with no rows) once the cause is\n"
     "mended; a close merges the log and removes it."},
    {"ProjectionDestructiveError", ExceptionClass::EngineError,
     "configure_projections refused a change that would destroy a live projection's\n"
     "rows (attributes name and delta). To make it, pass the name in drop as well,\n"
     "as the message shows."},
}};

// One cell per module exception, at the same index as kSpecs; each holds the type object once it
// is built.
std::array<OnceCell, kModuleExceptionCount> g_exception_cells;
// The fault type's own cell, since Fault has no row in kSpecs.
OnceCell g_fault_cell;

// PyErr_NewExceptionWithDoc takes a dotted module.name, hence the _korvane. prefix the callers
// add. No class dictionary is passed, and the result is nullptr with the error set when creation
// fails.
PyObject* new_exception(const std::string& qualified_name, PyObject* base, const char* doc) {
  return PyErr_NewExceptionWithDoc(qualified_name.c_str(), doc, base, nullptr);
}

// Reached only for the first 31 classes, through exception_type's default branch, so index stays
// inside both arrays.
PyObject* module_exception_type(ExceptionClass cls) {
  const auto index = static_cast<size_t>(cls);
  return g_exception_cells[index].get_or_build([&]() -> PyObject* {
    const ExceptionSpec& spec = kSpecs[index];
    // EngineError's row names itself as parent, so it is special-cased to Exception; otherwise the
    // recursion would never end. Every other class builds its parent first. For example,
    // KindNotVectorIndexedError asks for VectorError, which in turn asks for EngineError.
    PyObject* base = cls == ExceptionClass::EngineError ? PyExc_Exception : module_exception_type(spec.parent);
    // When a parent could not be made, its error stays set and the child is not attempted.
    if (base == nullptr) return nullptr;
    return new_exception("_korvane." + std::string(spec.name), base, spec.doc);
  });
}

// Built on first use like the module types, but from BaseException, so an `except Exception` in
// user code does not catch it.
PyObject* fault_type() {
  return g_fault_cell.get_or_build([] {
    return new_exception("_korvane.EnginePanic", PyExc_BaseException,
                         "An unrecoverable fault inside an engine call (a bug in korvane): the call\n"
                         "stopped where the fault struck. It derives from BaseException, outside\n"
                         "EngineError and Exception. The Engine object stays usable.");
  });
}

PyRef message_object(const std::string& message) {
  // Decodes with the replace handler, so bytes that are not UTF-8 become U+FFFD instead of
  // failing; a message holding byte 0xFF still yields a str. An empty PyRef means decoding itself
  // failed, with the error set.
  return PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
}

// The interpreter could not create an exception type: an unrecoverable fault of the
// bindings, reported as the fault exception when that one exists.
void raise_creation_failure() {
  // The pending creation error is fetched so that fault_type runs with no exception set and the
  // original can be put back.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* fault = fault_type();
  // When even the fault type cannot be made, the interpreter's own creation error is what the
  // caller sees.
  if (fault == nullptr) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Otherwise the fetched references are dropped and replaced by the fault exception with the
  // generic panic message.
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_SetString(fault, kEnginePanic);
}

}  // namespace

std::string_view exception_name(ExceptionClass cls) {
  const auto index = static_cast<size_t>(cls);
  // ValueError, TypeError and Fault lie past the table, so they give an empty view.
  return index < kModuleExceptionCount ? kSpecs[index].name : std::string_view();
}

std::optional<ExceptionClass> exception_class_named(std::string_view name) {
  // Linear scan of the 31 bare names. The names in the table are distinct, so at most one matches;
  // EnginePanic, or a qualified name such as _korvane.StorageError, finds nothing.
  for (size_t i = 0; i < kModuleExceptionCount; ++i) {
    if (kSpecs[i].name == name) return static_cast<ExceptionClass>(i);
  }
  return std::nullopt;
}

// The built-in types are returned as the interpreter's own objects. Fault and the module classes
// come from their cells and may be nullptr with an error set.
PyObject* exception_type(ExceptionClass cls) {
  switch (cls) {
    case ExceptionClass::ValueError: return PyExc_ValueError;
    case ExceptionClass::TypeError: return PyExc_TypeError;
    case ExceptionClass::Fault: return fault_type();
    default: return module_exception_type(cls);
  }
}

// Idempotent: a second call returns the same object. On an already-set error it returns nullptr
// without touching the interpreter.
PyObject* PendingError::make_object_now() {
  if (auto* made = std::get_if<Made>(&state_)) return made->object.get();
  auto* message = std::get_if<Message>(&state_);
  if (message == nullptr) return nullptr;
  PyObject* type = exception_type(message->cls);
  // On a type-creation failure the state becomes AlreadySet, so a later raise leaves in place what
  // raise_creation_failure set instead of trying again.
  if (type == nullptr) {
    raise_creation_failure();
    state_ = AlreadySet{};
    return nullptr;
  }
  PyRef text = message_object(message->message);
  // The type is called with the message as its only argument, so the exception's args is
  // (message,) and str() of it gives the message.
  PyRef object = text ? PyRef::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr)) : PyRef();
  // Either the decode or the call failed and left its error set; raise will leave that error in
  // place.
  if (!object) {
    state_ = AlreadySet{};
    return nullptr;
  }
  // The type is kept beside the object so raise can pass both to PyErr_SetObject. The returned
  // pointer is borrowed from this state and stays valid as long as the state holds Made.
  state_ = Made{PyRef::borrow(type), std::move(object)};
  return std::get<Made>(state_).object.get();
}

void add_to_current_exception(const std::function<void(PyObject* exception)>& add) {
  PyObject *type = nullptr, *exception = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &exception, &traceback);
  // With nothing pending there is nothing to add to, and add is not called.
  if (type == nullptr) return;
  // Fetch can give a raw value, such as a str from PyErr_SetString or none at all. Normalizing
  // turns it into an instance, so add gets a real exception object.
  PyErr_NormalizeException(&type, &exception, &traceback);
  if (exception != nullptr) {
    // Attaching the fetched traceback keeps the object's __traceback__ in step with the traceback
    // restored below.
    if (traceback != nullptr) PyException_SetTraceback(exception, traceback);
    add(exception);
  }
  // Whatever add raised is discarded here. PyErr_Restore then takes over the three fetched
  // references, so the original exception is raised again with only what add set on it.
  PyErr_Clear();
  PyErr_Restore(type, exception, traceback);
}

void PendingError::raise() && {
  // AlreadySet leaves the current exception as it stands, including one that make_object_now left
  // after a failure.
  if (std::holds_alternative<AlreadySet>(state_)) return;
  if (auto* message = std::get_if<Message>(&state_)) {
    PyObject* type = exception_type(message->cls);
    if (type == nullptr) {
      raise_creation_failure();
      return;
    }
    PyRef text = message_object(message->message);
    // A message is raised lazily: PyErr_SetObject with the str as value lets the interpreter
    // instantiate the type when it is needed. If decoding failed, the decode's own error is left
    // set instead.
    if (text) PyErr_SetObject(type, text.get());
    return;
  }
  auto& made = std::get<Made>(state_);
  // A made object is an instance of the stored type, so it is raised itself, keeping any
  // attributes set on it after make_object_now.
  PyErr_SetObject(made.type.get(), made.object.get());
}

}  // namespace korvane::py
