/*
 * Exposes two graph reads to Python: the neighbours of a node within a number of hops, and a
 * search whose hits are expanded through the graph. Each entry point binds its arguments against a
 * Signature, converts them to native values in a fixed order, runs the engine call through
 * call_engine and turns the result into Python objects. guarded_entry wraps the whole body. Every
 * failure sets the Python exception and returns nullptr.
 */
#include "py/graph_functions.h"

#include <limits>

#include "engine/read/graph_traversal.h"
#include "engine/search/search_expansion.h"
#include "engine/search/search_filter.h"
#include "py/argument_binder.h"
#include "py/calling_convention.h"
#include "py/conversions.h"
#include "py/entry_point.h"
#include "py/read_functions.h"
#include "py/read_records.h"
#include "py/read_view_class.h"
#include "py/search_records.h"

namespace korvane::py {

namespace {

// An int from 0 to 2**32 - 1; OverflowError with the parameter note beyond it.
PyResult<uint32_t> argument_u32(PyObject* value, const char* parameter) {
  // Reuses the 64-bit conversion, so its errors (a negative int, a non-int) pass through
  // unchanged; only the narrowing is checked here, e.g. 4294967296 fails with the note "while
  // processing 'depth'" while 4294967295 passes.
  auto wide = argument_u64(value, parameter);
  if (!wide) return std::unexpected(std::move(wide.error()));
  if (*wide > std::numeric_limits<uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    add_note_to_current_exception(std::string("while processing '") + parameter + "'");
    return pending_already_set();
  }
  return static_cast<uint32_t>(*wide);
}

// The order of these entries fixes the indices b[0] to b[4] read below; reordering them changes
// which argument each conversion sees.
const Signature kGraphNeighbors("graph_neighbors", {{"engine", true},
                                                    {"logical_id", true},
                                                    {"depth", true},
                                                    {"direction", true},
                                                    {"view", false, true}});

// Arguments are converted in the order engine, depth, direction, view, logical_id, so with several
// bad arguments the first in that order is the one raised.
PyObject* graph_neighbors(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    BoundArguments b;
    KORVANE_ARG(b, bind_arguments(kGraphNeighbors, args, kwargs));
    std::shared_ptr<Engine> engine;
    KORVANE_ARG(engine, engine_argument(b[0].get()));
    uint32_t depth = 0;
    KORVANE_ARG(depth, argument_u32(b[2].get(), "depth"));
    std::string word;
    KORVANE_ARG(word, argument_str(b[3].get(), "direction"));
    ReadView view;
    KORVANE_ARG(view, read_view_argument(b[4].get()));
    std::string logical_id;
    KORVANE_ARG(logical_id, extract_validated_str(b[1].get(), argument_named("logical_id")));
    TraversalDirection direction;
    // The match is exact, so "Outgoing" or " both" falls to the error branch, which quotes the
    // word as given.
    if (word == "outgoing") {
      direction = TraversalDirection::Outgoing;
    } else if (word == "incoming") {
      direction = TraversalDirection::Incoming;
    } else if (word == "both") {
      direction = TraversalDirection::Both;
    } else {
      return pending(ExceptionClass::InvalidArgumentError,
                     "direction must be 'outgoing', 'incoming', or 'both'; got '" + word + "'")
          .error()
          .raise_null();
    }
    // The closure owns its copies of the arguments (logical_id is moved in), so it refers to none
    // of this frame's locals when the engine runs it.
    auto nodes = call_engine(engine, [logical_id = std::move(logical_id), depth, direction, view](
                                         Engine& e, const time::Interruption& i) {
      return e.graph_neighbors(logical_id, depth, direction, view, i);
    });
    if (!nodes) return std::move(nodes.error()).raise_null();
    // Each returned node becomes one Python record through node_record_to_py, in the engine's
    // order.
    return list_to_py(std::move(*nodes), node_record_to_py);
  });
}

const Signature kSearchExpand("search_expand", {{"engine", true},
                                                {"query", true},
                                                {"depth", true},
                                                {"source_type", false, true},
                                                {"kind", false, true},
                                                {"created_after", false, true},
                                                {"status", false, true},
                                                {"search_limit"}});

PyObject* search_expand(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    BoundArguments b;
    KORVANE_ARG(b, bind_arguments(kSearchExpand, args, kwargs));
    std::shared_ptr<Engine> engine;
    KORVANE_ARG(engine, engine_argument(b[0].get()));
    uint32_t depth = 0;
    KORVANE_ARG(depth, argument_u32(b[2].get(), "depth"));
    SearchFilter filter;
    // created_after is converted only when the argument was bound; otherwise the filter keeps its
    // default for that field.
    if (b[5]) KORVANE_ARG(filter.created_after, argument_i64(b[5].get(), "created_after"));
    // search_limit defaults to 10 when absent.
    uint64_t limit = 10;
    if (b[7]) KORVANE_ARG(limit, argument_u64(b[7].get(), "search_limit"));
    std::string query;
    KORVANE_ARG(query, extract_validated_str(b[1].get(), argument_named("query")));
    KORVANE_ARG(filter.source_type, optional_validated_str(b[3].get(), argument_named("source_type")));
    KORVANE_ARG(filter.kind, optional_validated_str(b[4].get(), argument_named("kind")));
    KORVANE_ARG(filter.status, optional_validated_str(b[6].get(), argument_named("status")));
    std::optional<SearchFilter> passed;
    // The filter is handed on only when at least one of its four fields is set; with none set the
    // engine gets nullptr rather than an empty filter.
    if (filter.source_type || filter.kind || filter.created_after || filter.status) passed = std::move(filter);
    auto result = call_engine(engine, [query = std::move(query), passed = std::move(passed), depth, limit](
                                          Engine& e, const time::Interruption& i) {
      // The pointer targets the closure's own moved-in filter, so it stays valid for the whole
      // engine call.
      return e.search_expand_with_limit(query, passed ? &*passed : nullptr, depth, limit, i);
    });
    if (!result) return std::move(result.error()).raise_null();
    return search_expand_result_to_py(*result);
  });
}


}  // namespace

// The "--\n\n" after the signature line is CPython's convention for deriving __text_signature__
// from the docstring.
PyMethodDef kGraphNeighborsFunction = {
    "graph_neighbors", as_method(graph_neighbors), METH_VARARGS | METH_KEYWORDS,
    "graph_neighbors(engine, logical_id, depth, direction, view=None)\n--\n\n"
    "Bounded breadth-first search from logical_id over canonical_edges: depth 1 to 3\n"
    "(InvalidArgumentError above 3), direction \"outgoing\", \"incoming\" or \"both\";\n"
    "returns the nodes reachable within depth hops, the root excluded, at most 50.\n"
    "\n"
    "Returns a list of NodeRecord."};

PyMethodDef kSearchExpandFunction = {
    "search_expand", as_method(search_expand), METH_VARARGS | METH_KEYWORDS,
    "search_expand(engine, query, depth, source_type=None, kind=None, created_after=None, status=None, "
    "search_limit=10)\n--\n\n"
    "A hybrid search followed by a bounded breadth-first expansion, depth 0 to 3\n"
    "(InvalidArgumentError above 3): returns the search hits with their fused scores\n"
    "plus the nodes reached by the traversal that are not already among the hits.\n"
    "\n"
    "query (at most 65536 bytes), the filters and search_limit (1 to 100) are those\n"
    "of Engine.search.\n"
    "Returns a SearchExpandResult."};

}  // namespace korvane::py
