/*
 * Implements the module-level read functions. Each entry runs inside guarded_entry, binds its
 * arguments against a Signature and converts them in a fixed order. It then copies or moves the
 * results into a lambda handed to call_engine, so the engine read works only on C++ values. The
 * records come back through the converters of read_records, and an engine error is raised with
 * nullptr returned. The two list functions share list_arguments and the two collection functions
 * share collection_page; engine_argument, the one exported helper, unwraps the Engine object every
 * function takes first.
 */
#include "py/read_functions.h"

#include "py/argument_binder.h"
#include "py/calling_convention.h"
#include "py/conversions.h"
#include "py/engine_class.h"
#include "py/entry_point.h"
#include "py/predicate_conversion.h"
#include "py/read_records.h"
#include "py/read_view_class.h"

namespace korvane::py {

namespace {

// The limit read_list and read_list_filter use when the caller omits limit; the collection
// functions default to 0 instead, which returns no rows.
constexpr uint64_t kDefaultListLimit = 100;

// An absent record maps to Python None and a present one is moved into a NodeRecord object;
// read_get uses this for its single result and read_get_many for each entry.
PyObject* optional_node_to_py(std::optional<NodeRecord>&& record) {
  if (!record) Py_RETURN_NONE;
  return node_record_to_py(std::move(*record));
}

// Moves the whole vector into a Python list of NodeRecord objects, one per record.
PyObject* node_list_to_py(std::vector<NodeRecord>&& records) { return list_to_py(std::move(records), node_record_to_py); }

// ---- read_get, read_get_many -----------------------------------------------------

const Signature kReadGet("read_get", {{"engine", true}, {"logical_id", true}, {"view", false, true}});
const Signature kReadGetMany("read_get_many", {{"engine", true}, {"logical_ids", true}, {"view", false, true}});

// Conversion order is engine, then view, then logical_id, so with several bad arguments the error
// names the first in that order, not the first in the signature.
PyObject* read_get(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    BoundArguments bound;
    KORVANE_ARG(bound, bind_arguments(kReadGet, args, kwargs));
    std::shared_ptr<Engine> engine;
    KORVANE_ARG(engine, engine_argument(bound[0].get()));
    ReadView view;
    KORVANE_ARG(view, read_view_argument(bound[2].get()));
    std::string logical_id;
    KORVANE_ARG(logical_id, extract_validated_str(bound[1].get(), argument_named("logical_id")));
    // logical_id is moved and view copied into the closure, so nothing borrowed from Python
    // reaches the engine call.
    auto record = call_engine(engine, [logical_id = std::move(logical_id), view](Engine& e, const time::Interruption& i) {
      return e.read_get(logical_id, view, i);
    });
    if (!record) return std::move(record.error()).raise_null();
    return optional_node_to_py(std::move(*record));
  });
}

// The list object is checked before view and its items after, so a bad view is reported ahead of a
// bad item; an item error names its position through element_of.
PyObject* read_get_many(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    BoundArguments bound;
    KORVANE_ARG(bound, bind_arguments(kReadGetMany, args, kwargs));
    std::shared_ptr<Engine> engine;
    KORVANE_ARG(engine, engine_argument(bound[0].get()));
    PyObject* list = nullptr;
    KORVANE_ARG(list, argument_list(bound[1].get(), "logical_ids"));
    ReadView view;
    KORVANE_ARG(view, read_view_argument(bound[2].get()));
    std::vector<std::string> ids;
    KORVANE_ARG(ids, translate_list<std::string>(list, [](PyObject* item, size_t index) {
                   return extract_validated_str(item, element_of("logical_ids", index));
                 }));
    auto records = call_engine(
        engine, [ids = std::move(ids), view](Engine& e, const time::Interruption& i) { return e.read_get_many(ids, view, i); });
    if (!records) return std::move(records.error()).raise_null();
    // The result keeps one entry per requested id: for ids ["a", "b"] with only "a" visible, the
    // list is [NodeRecord, None].
    return list_to_py(std::move(*records), optional_node_to_py);
  });
}

// ---- read_list, read_list_filter -------------------------------------------------

const Signature kReadList("read_list", {{"engine", true},
                                        {"kind", true},
                                        {"predicates", false, true},
                                        {"limit"},
                                        {"view", false, true}});
const Signature kReadListFilter("read_list_filter", {{"engine", true},
                                                     {"kind", true},
                                                     {"terms", false, true},
                                                     {"limit"},
                                                     {"view", false, true}});

// The arguments the two list functions share, converted in their order: engine; the
// optional list; limit; view; kind. The list's elements are left to the caller.
struct ListArguments {
  std::shared_ptr<Engine> engine;
  PyObject* list = nullptr;  // borrowed; nullptr when absent
  // Stays 100 unless a limit argument was bound.
  uint64_t limit = kDefaultListLimit;
  ReadView view;
  std::string kind;
};

// The indexes rely on both list signatures sharing one layout: 0 engine, 1 kind, 2 the list
// (predicates or terms), 3 limit, 4 view. Each failure is passed on as the result's error, so the
// first failing argument in the conversion order is the one reported.
PyResult<ListArguments> list_arguments(const BoundArguments& bound, const char* list_name) {
  ListArguments out;
  auto engine = engine_argument(bound[0].get());
  if (!engine) return std::unexpected(std::move(engine.error()));
  out.engine = std::move(*engine);
  // An unbound list leaves list nullptr, and the callers then send an empty predicate vector or a
  // default Filter.
  if (bound[2]) {
    auto list = argument_list(bound[2].get(), list_name);
    if (!list) return std::unexpected(std::move(list.error()));
    out.list = *list;
  }
  if (bound[3]) {
    auto limit = argument_u64(bound[3].get(), "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    out.limit = *limit;
  }
  auto view = read_view_argument(bound[4].get());
  if (!view) return std::unexpected(std::move(view.error()));
  out.view = *view;
  // kind is converted last, after view, even though it is the second parameter.
  auto kind = extract_validated_str(bound[1].get(), argument_named("kind"));
  if (!kind) return std::unexpected(std::move(kind.error()));
  out.kind = std::move(*kind);
  return out;
}

PyObject* read_list(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    BoundArguments bound;
    KORVANE_ARG(bound, bind_arguments(kReadList, args, kwargs));
    ListArguments a;
    KORVANE_ARG(a, list_arguments(bound, "predicates"));
    std::vector<Predicate> predicates;
    // Only a given list is translated; each item goes through py_predicate_to_engine, and an error
    // names its position through element_of.
    if (a.list != nullptr) {
      KORVANE_ARG(predicates, translate_list<Predicate>(a.list, [](PyObject* item, size_t index) {
                    return py_predicate_to_engine(item, element_of("predicates", index));
                  }));
    }
    // The kind string and the predicate vector move into the closure; limit and view are copied by
    // value.
    auto records = call_engine(a.engine, [kind = std::move(a.kind), predicates = std::move(predicates),
                                          limit = a.limit, view = a.view](Engine& e, const time::Interruption& i) {
      return e.read_list(kind, predicates, limit, view, i);
    });
    if (!records) return std::move(records.error()).raise_null();
    return node_list_to_py(std::move(*records));
  });
}

PyObject* read_list_filter(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    BoundArguments bound;
    KORVANE_ARG(bound, bind_arguments(kReadListFilter, args, kwargs));
    ListArguments a;
    KORVANE_ARG(a, list_arguments(bound, "terms"));
    Filter filter;
    // The translated vector of FilterTerm is assigned into filter; with no terms, the
    // default-constructed Filter is sent.
    if (a.list != nullptr) {
      KORVANE_ARG(filter, translate_list<FilterTerm>(a.list, [](PyObject* item, size_t index) {
                    return py_filter_term_to_engine(item, element_of("terms", index));
                  }));
    }
    auto records = call_engine(a.engine, [kind = std::move(a.kind), filter = std::move(filter), limit = a.limit,
                                          view = a.view](Engine& e, const time::Interruption& i) {
      return e.read_list_filter(kind, filter, limit, view, i);
    });
    if (!records) return std::move(records.error()).raise_null();
    return node_list_to_py(std::move(*records));
  });
}

// ---- read_collection, read_mutations ---------------------------------------------

const Signature kReadCollection("read_collection",
                                {{"engine", true}, {"collection", true}, {"after_id", false, true}, {"limit"}});
const Signature kReadMutations("read_mutations",
                               {{"engine", true}, {"collection", true}, {"after_id", false, true}, {"limit"}});

// Shared body of read_collection and read_mutations. Both signatures have the same layout and both
// end in the engine's read_mutations, so the two functions return the same rows for the same
// arguments.
PyObject* collection_page(const Signature& signature, PyObject* args, PyObject* kwargs) {
  BoundArguments bound;
  KORVANE_ARG(bound, bind_arguments(signature, args, kwargs));
  std::shared_ptr<Engine> engine;
  KORVANE_ARG(engine, engine_argument(bound[0].get()));
  // after_id stays empty when unbound, so the page starts from the beginning of the log.
  std::optional<int64_t> after_id;
  if (bound[2]) KORVANE_ARG(after_id, argument_i64(bound[2].get(), "after_id"));
  // With limit unbound the engine gets 0, which returns an empty list. To page through the log,
  // pass a limit such as 100 and then, as after_id, the id of the last row of each page until a
  // page comes back short.
  uint64_t limit = 0;
  if (bound[3]) KORVANE_ARG(limit, argument_u64(bound[3].get(), "limit"));
  std::string collection;
  KORVANE_ARG(collection, extract_validated_str(bound[1].get(), argument_named("collection")));
  auto rows = call_engine(engine, [collection = std::move(collection), after_id, limit](Engine& e,
                                                                                       const time::Interruption& i) {
    return e.read_mutations(collection, after_id, limit, i);
  });
  if (!rows) return std::move(rows.error()).raise_null();
  // rows is passed as an lvalue, so op_store_row_to_py reads each OpStoreRow through a const
  // reference.
  return list_to_py(*rows, op_store_row_to_py);
}

// The two wrappers differ only in the Signature passed to collection_page.
PyObject* read_collection(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&] { return collection_page(kReadCollection, args, kwargs); });
}

PyObject* read_mutations(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&] { return collection_page(kReadMutations, args, kwargs); });
}

// ---- crossed_boundary_since ------------------------------------------------------

const Signature kCrossedBoundarySince("crossed_boundary_since",
                                      {{"engine", true}, {"since", true}, {"view", false, true}});

// since must convert to a signed 64-bit integer; the engine decides which nodes fall between since
// and the view's instant.
PyObject* crossed_boundary_since(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    BoundArguments bound;
    KORVANE_ARG(bound, bind_arguments(kCrossedBoundarySince, args, kwargs));
    std::shared_ptr<Engine> engine;
    KORVANE_ARG(engine, engine_argument(bound[0].get()));
    int64_t since = 0;
    KORVANE_ARG(since, argument_i64(bound[1].get(), "since"));
    ReadView view;
    KORVANE_ARG(view, read_view_argument(bound[2].get()));
    auto crossings = call_engine(engine, [since, view](Engine& e, const time::Interruption& i) {
      return e.crossed_boundary_since(since, view, i);
    });
    if (!crossings) return std::move(crossings.error()).raise_null();
    return list_to_py(*crossings, boundary_crossing_to_py);
  });
}


}  // namespace

// Without the Engine type, the check cannot run, so the call fails with the pending error before
// looking at value. Otherwise the shared_ptr found by engine_handle_of is copied into the result,
// giving the caller its own shared owner that keeps the engine alive through the engine call even
// if the Python object is released.
PyResult<std::shared_ptr<Engine>> engine_argument(PyObject* value) {
  if (engine_type() == nullptr) return pending_already_set();
  const std::shared_ptr<Engine>* handle = engine_handle_of(value);
  if (handle == nullptr) return wrong_type(value, "Engine", "engine");
  return *handle;
}

// Each docstring starts with the signature line, then "--" and a blank line, the form CPython
// reads as the function's text signature; the text after it is the visible doc.
PyMethodDef kReadGetFunction = {"read_get", as_method(read_get), METH_VARARGS | METH_KEYWORDS,
    "read_get(engine, logical_id, view=None)\n--\n\n"
    "The node with this logical id as a NodeRecord (logical_id, kind, body,\n"
    "write_cursor), or None when no node is visible under view (a ReadView; default:\n"
    "the current active version, valid now)."};
PyMethodDef kReadGetManyFunction = {"read_get_many", as_method(read_get_many), METH_VARARGS | METH_KEYWORDS,
    "read_get_many(engine, logical_ids, view=None)\n--\n\n"
    "One entry per id of the list logical_ids, in order: a NodeRecord, or None when\n"
    "no node with that id is visible under view."};
PyMethodDef kReadCollectionFunction = {"read_collection", as_method(read_collection), METH_VARARGS | METH_KEYWORDS,
    "read_collection(engine, collection, after_id=None, limit=0)\n--\n\n"
    "The records of an \"append_only_log\" collection, oldest first, as OpStoreRows:\n"
    "those whose id is above after_id (default: from the start), at most limit.\n"
    "\n"
    "The default limit 0 gives an empty list, so pass a page size (at most\n"
    "1,000,000 rows come back); page on with the last row's id as after_id. Only\n"
    "the log of appended records is read: a \"latest_state\" collection, whose\n"
    "records replace each other by key, gives an empty list, as does a collection\n"
    "that is not declared."};
// read_mutations shares collection_page with read_collection, hence the short docs pointing there.
PyMethodDef kReadMutationsFunction = {"read_mutations", as_method(read_mutations), METH_VARARGS | METH_KEYWORDS,
    "read_mutations(engine, collection, after_id=None, limit=0)\n--\n\n"
    "The same as read_collection (limit 0, the default, gives an empty list; a\n"
    "\"latest_state\" collection gives none of its records)."};
PyMethodDef kReadListFunction = {"read_list", as_method(read_list), METH_VARARGS | METH_KEYWORDS,
    "read_list(engine, kind, predicates=None, limit=100, view=None)\n--\n\n"
    "The visible nodes of one kind that have a logical id, as a list of NodeRecord,\n"
    "at most limit. predicates is a list of dicts {\"type\": \"eq\" | \"gt\" | \"gte\" |\n"
    "\"lt\" | \"lte\", \"path\": ..., \"value\": bool, int or str} on the body's JSON, all\n"
    "of which must hold; the path is one of \"$.tags\", \"$.kind\", \"$.status\",\n"
    "\"$.priority\", \"$.created_at\", \"$.action_kind\" (InvalidFilterError for another),\n"
    "and an unknown type raises ValueError. A kind or a predicate field of another\n"
    "type raises WriteValidationError naming it, the type it takes and the type\n"
    "given; a negative limit raises OverflowError."};
PyMethodDef kReadListFilterFunction = {"read_list_filter", as_method(read_list_filter), METH_VARARGS | METH_KEYWORDS,
    "read_list_filter(engine, kind, terms=None, limit=100, view=None)\n--\n\n"
    "Like read_list, with filter terms: a list of dicts {\"term\": \"source_type\" |\n"
    "\"kind\" | \"status\", \"value\": str}, {\"term\": \"created_after\", \"value\": int epoch\n"
    "seconds} or {\"term\": \"json\", \"predicate\": a read_list predicate}."};
PyMethodDef kCrossedBoundarySinceFunction = {
    "crossed_boundary_since", as_method(crossed_boundary_since), METH_VARARGS | METH_KEYWORDS,
    "crossed_boundary_since(engine, since, view=None)\n--\n\n"
    "The nodes that crossed a validity boundary after `since` and at or before the\n"
    "view's instant: those whose valid_from or valid_until lies in that interval.\n"
    "`since` is integer epoch seconds.\n"
    "\n"
    "Returns a list of BoundaryCrossing (node, became_valid_at, became_invalid_at)."};

}  // namespace korvane::py
