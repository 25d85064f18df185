/*
 * Defines the ReadView record class that Python callers build, and turns such a record back into
 * the engine's ReadView. read_view_new binds up to four arguments by kReadViewSignature. It checks
 * the first three as bools and valid_as_of as a signed 64-bit int, then stores them as record
 * fields in signature order. read_view_argument reads the same four positions back by index, so
 * the signature, the field list of kPyReadView and that reader must keep one order.
 */
#include "py/read_view_class.h"

#include "py/argument_binder.h"

namespace korvane::py {

namespace {

// Parameter order is the record's field order: indexes 0 to 2 are the flags read by flag(), and
// index 3 is valid_as_of.
const Signature kReadViewSignature("ReadView", {{"include_superseded"},
                                                {"include_inactive"},
                                                {"include_out_of_window"},
                                                {"valid_as_of", false, true}});

// An absent flag is false, which is the strict default. A present one goes through argument_bool,
// whose error names the parameter found at the same index in the signature.
PyResult<bool> flag(const BoundArguments& bound, size_t index) {
  if (!bound[index]) return false;
  return argument_bool(bound[index].get(), kReadViewSignature.parameters()[index].name);
}

PyObject* read_view_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  try {
    auto bound = bind_arguments(kReadViewSignature, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    std::vector<RecordValue> fields;
    // Stored as bools so that read_view_argument can std::get<bool> each of the first three
    // fields.
    for (size_t i = 0; i < 3; ++i) {
      auto value = flag(*bound, i);
      if (!value) return std::move(value.error()).raise_null();
      fields.emplace_back(*value);
    }
    // Left as monostate when valid_as_of is absent or None. read_view_argument then leaves the
    // view's valid_as_of at its default.
    RecordValue valid_as_of;
    if ((*bound)[3]) {
      auto instant = argument_i64((*bound)[3].get(), "valid_as_of");
      if (!instant) return std::move(instant.error()).raise_null();
      valid_as_of = RecordValue(*instant);
    }
    fields.push_back(std::move(valid_as_of));
    return make_record(kPyReadView, std::move(fields));
  } catch (...) {
    return PendingError(ExceptionClass::Fault, kEnginePanic).raise_null();
  }
}

}  // namespace

const RecordClass kPyReadView{
    "korvane._korvane.ReadView",
    "ReadView(include_superseded=False, include_inactive=False, include_out_of_window=False, valid_as_of=None)\n"
    "--\n\n"
    "The Python face of the engine's ReadView.\n\n"
    "Keyword arguments are in snake case and each defaults to the strict view, so ReadView() and passing no view "
    "at all read exactly alike. World time only: there is no history_as_of.\n\n"
    "Which versions of nodes a read or a search sees: pass it as view= to read_get,\n"
    "read_list, graph_neighbors, crossed_boundary_since, Engine.search and the\n"
    "others. The strict view sees the current version of each active node whose\n"
    "validity window holds now. Searches refuse include_superseded and\n"
    "include_inactive (InvalidArgumentError). Raises TypeError for an argument of\n"
    "the wrong type, OverflowError for a valid_as_of outside the signed 64-bit range.",
    {{"include_superseded", "A bool: also see versions that a later write with the same logical_id\n"
                            "replaced."},
     {"include_inactive", "A bool: also see nodes whose lifecycle state is not \"active\" (pending,\n"
                          "deleted)."},
     {"include_out_of_window", "A bool: ignore the validity window (valid_from, valid_until), and with it\n"
                               "valid_as_of."},
     {"valid_as_of", "An int or None: the instant, in epoch seconds, at which validity windows are\n"
                     "judged; None means now."}},
    read_view_new};

PyResult<ReadView> read_view_argument(PyObject* value, const char* parameter) {
  if (value == nullptr || value == Py_None) return ReadView{};
  // Building the type on first use can fail with the error already set. Calling record_type first
  // also lets record_fields, which only peeks at the cell, find the type.
  if (record_type(kPyReadView) == nullptr) return pending_already_set();
  const auto* fields = record_fields(value, kPyReadView);
  if (fields == nullptr) return wrong_type(value, "ReadView", parameter);
  ReadView view;
  // read_view_new stores bools at positions 0 to 2, so std::get matches the stored alternative.
  view.include_superseded = std::get<bool>((*fields)[0]);
  view.include_inactive = std::get<bool>((*fields)[1]);
  view.include_out_of_window = std::get<bool>((*fields)[2]);
  // Position 3 holds an int64 or monostate. Monostate leaves valid_as_of at the view's default,
  // which the class help describes as now.
  if (const auto* instant = std::get_if<int64_t>(&(*fields)[3])) view.valid_as_of = *instant;
  return view;
}

}  // namespace korvane::py
