/*
 * Binds the node lifecycle verbs (transition, purge, erase_source) to Python and defines the
 * EraseReport record that erase_source returns. Each verb binds and converts its arguments, then
 * runs the engine call through call_engine. purge and erase_source also pass call_engine a second
 * callback, which attaches a committed erasure's outcome to the exception currently set. After
 * such a verb returns, erasure_outcome_or_signal runs the signal handlers once more, so a signal
 * arriving as the erasure ends still carries the report. Errors are raised by returning nullptr.
 */
#include "py/lifecycle_functions.h"

#include "py/argument_binder.h"
#include "py/calling_convention.h"
#include "py/conversions.h"
#include "py/engine_class.h"
#include "py/entry_point.h"

namespace korvane::py {

// The field order here must match the order of the values erase_report_to_py passes to
// make_record.
const RecordClass kPyEraseReport{
    "korvane._korvane.EraseReport",
    "The outcome of the `erase_source` verb, field for field the engine's `ExciseReport`; "
    "`projections_invalidated` counts the row-owned projection rows (FTS5, vec0 and `search_index_v2`) dropped "
    "together with the canonical rows.",
    {{"source_ref", "A str: the source_id erased."},
     {"nodes_excised", "An int: node rows deleted, every version counted."},
     {"edges_excised", "An int: edge rows deleted, every version counted."},
     {"projections_invalidated", "An int: derived rows deleted with them (full-text, vector, attribute)."}}};

PyObject* erase_report_to_py(const ExciseReport& report) {
  return make_record(kPyEraseReport, {RecordValue(report.source_ref), RecordValue(report.nodes_excised),
                                      RecordValue(report.edges_excised), RecordValue(report.projections_invalidated)});
}

namespace {

// The engine handle of the first argument, which must be an Engine object.
PyResult<std::shared_ptr<Engine>> engine_argument(PyObject* value) {
  // engine_handle_of yields null for anything that is not an Engine object; the TypeError then
  // names the parameter "engine".
  const std::shared_ptr<Engine>* handle = engine_handle_of(value);
  if (handle == nullptr) return wrong_type(value, "Engine", "engine");
  return *handle;
}

// Turns a void outcome into a Python result: nullptr with the error raised, or a new reference to
// None.
PyObject* none_or_raise(PyResult<void> outcome) {
  if (!outcome) return std::move(outcome.error()).raise_null();
  Py_RETURN_NONE;
}

// On the exception that a signal handler raised during an erasure, what tells that the
// erasure had committed and stands.
constexpr const char* kErasureReport = "erasure_report";

// Adds a committed erasure's outcome to the handler's exception (the current one):
// `erasure_report` set to the report that `report` makes (None for purge, which has
// none), or, when completing the erasure at rest failed, set to None with that error as
// the exception's __context__.
template <class T>
void add_committed_erasure(Result<T>&& outcome, const std::function<PyRef()>& report) {
  // The report is built only for a successful outcome. A failure to build it is cleared, and so is
  // a failure to set the attribute, so the handler's exception stays the one raised. For purge,
  // report() yields an empty PyRef and erasure_report becomes None. For a failed outcome the
  // attribute is None and the engine error, converted to its Python exception, becomes
  // __context__; the extra reference covers the one that SetContext takes.
  add_to_current_exception([&](PyObject* exception) {
    PyRef value = outcome ? report() : PyRef();
    if (!value) PyErr_Clear();
    if (PyObject_SetAttrString(exception, kErasureReport, value ? value.get() : Py_None) != 0) PyErr_Clear();
    if (outcome) return;
    PendingError failure = engine_error_to_py(std::move(outcome.error()));
    if (PyObject* cause = failure.make_object_now()) {
      Py_INCREF(cause);
      PyException_SetContext(exception, cause);  // takes the reference
    }
  });
}

// Returns `outcome` (a new reference: the report of an erasure that stands, or None),
// unless a signal handler raises now: its exception is then raised, carrying `outcome`
// as erasure_report. A signal that came after the erasure's last look at the handlers,
// while it ended, is so raised with the report rather than by Python after the call has
// returned, which would drop the report. Interpreter lock held.
PyObject* erasure_outcome_or_signal(PyObject* outcome) {
  // A null outcome already carries its error and passes through, as does any outcome when no
  // handler raises. Otherwise our reference is stolen so it is released once set as the attribute,
  // and nullptr is returned with the handler's exception pending.
  if (outcome == nullptr || PyErr_CheckSignals() == 0) return outcome;
  PyRef owned = PyRef::steal(outcome);
  add_to_current_exception([&](PyObject* exception) {
    if (PyObject_SetAttrString(exception, kErasureReport, owned.get()) != 0) PyErr_Clear();
  });
  return nullptr;
}

// Maps a state word to a LifecycleState; nullopt for an unknown word.
std::optional<LifecycleState> state_from_word(std::string_view word) { return lifecycle_state_from_word(word); }

// Indices 0 to 3 of the bound arguments follow this order.
const Signature kTransition("transition",
                            {{"engine", true}, {"logical_id", true}, {"to_state", true}, {"reason", false, true}});

PyObject* transition(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    auto bound = bind_arguments(kTransition, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    auto engine = engine_argument((*bound)[0].get());
    if (!engine) return std::move(engine.error()).raise_null();
    // to_state is read as a plain str before logical_id is validated, but it is mapped to a state
    // only afterwards. So an invalid logical_id is reported before an unknown state word.
    auto word = argument_str((*bound)[2].get(), "to_state");
    if (!word) return std::move(word.error()).raise_null();
    auto logical_id = extract_validated_str((*bound)[1].get(), argument_named("logical_id"));
    if (!logical_id) return std::move(logical_id.error()).raise_null();
    std::optional<std::string> reason;
    // reason is validated only when bound; absent, the engine gets nullopt.
    if ((*bound)[3]) {
      auto text = extract_validated_str((*bound)[3].get(), argument_named("reason"));
      if (!text) return std::move(text.error()).raise_null();
      reason = std::move(*text);
    }
    auto state = state_from_word(*word);
    // An unknown word, e.g. "archived", raises InvalidArgumentError quoting it and listing the
    // four accepted words.
    if (!state) {
      return PendingError(ExceptionClass::InvalidArgumentError,
                          "unknown lifecycle state " + py::quoted(*word) +
                              ": expected one of pending/active/deleted/purged")
          .raise_null();
    }
    // The closure owns the id, the target state and the reason; the result is None or the raised
    // engine error.
    return none_or_raise(call_engine(*engine, [id = std::move(*logical_id), to = *state,
                                               reason = std::move(reason)](Engine& e, const time::Interruption& i) {
      return e.transition(id, to, reason, i);
    }));
  });
}

const Signature kPurge("purge", {{"engine", true}, {"logical_id", true}});

PyObject* purge(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    auto bound = bind_arguments(kPurge, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    auto engine = engine_argument((*bound)[0].get());
    if (!engine) return std::move(engine.error()).raise_null();
    auto logical_id = extract_validated_str((*bound)[1].get(), argument_named("logical_id"));
    if (!logical_id) return std::move(logical_id.error()).raise_null();
    // The chain runs inside out: the engine call, then None or nullptr from none_or_raise, then
    // one last signal check. The commit callback has no report to give, so a committed purge
    // interrupted by a signal carries erasure_report None.
    return erasure_outcome_or_signal(none_or_raise(call_engine(
        *engine, [id = std::move(*logical_id)](Engine& e, const time::Interruption& i) { return e.purge(id, i); },
        [](Result<void>&& outcome) { add_committed_erasure(std::move(outcome), [] { return PyRef(); }); })));
  });
}

const Signature kEraseSource("erase_source", {{"engine", true}, {"source_id", true}});

PyObject* erase_source(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    auto bound = bind_arguments(kEraseSource, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    auto engine = engine_argument((*bound)[0].get());
    if (!engine) return std::move(engine.error()).raise_null();
    auto source_id = extract_validated_str((*bound)[1].get(), argument_named("source_id"));
    if (!source_id) return std::move(source_id.error()).raise_null();
    // If a handler raises after the commit, the callback attaches this call's EraseReport, built
    // from the engine's outcome.
    auto report = call_engine(
        *engine,
        [source = std::move(*source_id)](Engine& e, const time::Interruption& i) { return e.erase_source(source, i); },
        [](Result<ExciseReport>&& outcome) {
          // add_committed_erasure takes outcome by reference and calls report() before touching
          // outcome's error, so excised still points into it. It is dereferenced only when outcome
          // succeeded.
          const ExciseReport* excised = outcome ? &*outcome : nullptr;
          add_committed_erasure(std::move(outcome), [excised] { return PyRef::steal(erase_report_to_py(*excised)); });
        });
    if (!report) return std::move(report.error()).raise_null();
    // A report-building failure returns nullptr, which the signal check passes through; otherwise
    // a late signal can still turn the report into the exception's attribute.
    return erasure_outcome_or_signal(erase_report_to_py(*report));
  });
}

}  // namespace

PyMethodDef kTransitionFunction = {"transition", as_method(transition), METH_VARARGS | METH_KEYWORDS,
    "transition(engine, logical_id, to_state, reason=None)\n--\n\n"
    "Moves the node with this logical id to the lifecycle state to_state (\"pending\",\n"
    "\"active\", \"deleted\" or \"purged\"), recording reason (a str). Legal moves:\n"
    "pending to active or deleted, active to deleted, deleted to active; a deleted\n"
    "node is removed for good by purge. Returns None. Raises IllegalTransitionError\n"
    "(its legal attribute lists the allowed states), NotLifecycleAddressableError\n"
    "for an id that is not a logical id, InvalidArgumentError for an unknown state\n"
    "word, CorruptionError when another program marked the id's versions superseded\n"
    "(the message names the row), ClosingError after close."};
PyMethodDef kPurgeFunction = {"purge", as_method(purge), METH_VARARGS | METH_KEYWORDS,
    "purge(engine, logical_id)\n--\n\n"
    "Removes every version of the deleted node with this logical id, with its edges\n"
    "and derived rows, and finishes the erasure at rest (write-ahead log and\n"
    "telemetry sink). Move the node to \"deleted\" first with transition; an id that\n"
    "names no node is no error. Purge makes no older version current: an edge\n"
    "re-pointed to the purged id goes with the versions that touch it, even where an\n"
    "older version of it pointed elsewhere; that version stays stored, superseded,\n"
    "and no later erasure brings it back. The same holds, after a reopen too, for\n"
    "every edge version that a removed edge replaced directly, and for every older\n"
    "version of a removed edge's logical id: exactly the versions the purge would\n"
    "otherwise bring back. An edge that a surviving version replaced keeps that\n"
    "superseder: once an erasure takes it and nothing else replaces the edge, the\n"
    "edge is current again. Returns None. Raises IllegalTransitionError when the\n"
    "node is not deleted, NotLifecycleAddressableError, ClosingError, and\n"
    "ErasureIncompleteError (erasure_report None) for any failure once the purge has\n"
    "committed.\n"
    "\n"
    "Ctrl-C (or a signal handler that raises) stops it until its transaction commits:\n"
    "nothing is purged. After the commit the purge stands and the exception is raised\n"
    "all the same, with the attribute erasure_report set to None; an exception without\n"
    "it came before the commit."};
PyMethodDef kEraseSourceFunction = {
    "erase_source", as_method(erase_source), METH_VARARGS | METH_KEYWORDS,
    "erase_source(engine, source_id)\n--\n\n"
    "The lifecycle verb that deletes every canonical row carrying `source_id`, with\n"
    "its row-owned projections, and finishes the erasure at rest (telemetry\n"
    "redaction and write-ahead-log truncation). The companion of `purge`: `purge`\n"
    "addresses a governed node by `logical_id`, whereas `erase_source` reaches\n"
    "anonymous rows (without a logical id) by their provenance. Not a recovery verb.\n"
    "Only that source's rows go, and the rest reads as if `source_id` had never\n"
    "written: when the current version of a logical id came from `source_id` and an\n"
    "older version from another source survives, the newest surviving version\n"
    "becomes current again, readable and searchable (full text, attribute\n"
    "projections, vector). A lifecycle state set with `transition` is your word about\n"
    "the id, not the source's content: when the version that carries it is erased,\n"
    "the state passes to the version that takes its place, so an id you deleted stays\n"
    "deleted (and one you activated stays active). So for edges, after any number of\n"
    "erasures: an edge that an erased edge superseded (by logical id, or by endpoints\n"
    "and kind) is current again, walked and searchable, and is embedded again, unless\n"
    "a surviving later edge supersedes it or a purge pinned it (see `purge`).\n"
    "Searches and reads on other threads wait a moment while the log is truncated;\n"
    "a reader of another process holding a transaction open leaves the log as it is.\n"
    "Every failure once the deletion has committed (that reader, a telemetry file out\n"
    "of reach, a full disk) raises ErasureIncompleteError, whose erasure_report is\n"
    "this call's EraseReport: the rows are gone, the steps that could run did (the\n"
    "log is truncated whatever became of the telemetry files), and a later erasure\n"
    "does what is still owed. A close() from another thread waits for a committed\n"
    "erasure to complete.\n"
    "Raises WriteValidationError for an empty, white-space-only or reserved\n"
    "(\"_\"-prefixed) `source_id`.\n"
    "\n"
    "Returns an EraseReport with the numbers of nodes, edges and derived rows\n"
    "removed.\n"
    "\n"
    "Ctrl-C (or a signal handler that raises) stops it until its transaction commits:\n"
    "nothing is erased. After the commit the erasure runs to its end and stands, and\n"
    "the exception is raised all the same, carrying the attribute erasure_report: the\n"
    "EraseReport of what was erased (None when completing the erasure at rest failed;\n"
    "that error is then the exception's __context__). An exception without it came\n"
    "before the commit."};

}  // namespace korvane::py
