/*
 * Python entry points for engine searches and search telemetry. Each function binds its arguments
 * by a Signature and converts them in parameter order, so the first failure raises with that
 * parameter named. It then validates strings for the engine boundary and runs the engine call
 * through call_engine, with the converted values moved into the lambda. The result becomes a
 * Python object or a raised error. search and search_projected_text share filter handling through
 * RawFilter and build_filter, and the engine_* functions forward to the local implementations.
 */
#include "py/search_methods.h"

#include "engine/search/search_request.h"
#include "py/argument_binder.h"
#include "py/calling_convention.h"
#include "py/conversions.h"
#include "py/model_functions.h"
#include "py/read_view_class.h"
#include "py/search_records.h"

namespace korvane::py {

namespace {

// For checks whose value is not kept: a falsy result raises its error and the caller returns
// nullptr.
#define KORVANE_CHECK(expression)                                        \
  do {                                                                   \
    auto check_value_ = (expression);                                    \
    if (!check_value_) return std::move(check_value_.error()).raise_null(); \
  } while (false)

// Used when the caller passes no limit, in each of the three searches.
constexpr uint64_t kDefaultSearchLimit = 10;
// Used by search when alpha is absent.
constexpr double kDefaultAlpha = 0.3;

// The filter arguments shared by search and search_projected_text, as the binding layer
// gives them (texts are checked later, in their own order).
struct RawFilter {
  // The object pointers are borrowed from BoundArguments b, which outlives raw in each caller.
  PyObject* source_type = nullptr;  // borrowed; nullptr when absent
  PyObject* kind = nullptr;
  std::optional<int64_t> created_after;
  PyObject* status = nullptr;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// A sequence (not a str) of 2-tuples of str.
PyResult<std::vector<std::pair<std::string, std::string>>> attribute_pairs(PyObject* value) {
  // A str is itself a sequence, so it is refused explicitly; otherwise "ab" would be walked
  // character by character.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return wrong_type(value, "Sequence", "attributes");
  // Copied into a list so that any sequence can be read by index, with borrowed items, while the
  // copy lives.
  PyRef items = PyRef::steal(PySequence_List(value));
  if (!items) return pending_already_set();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    if (!PyTuple_Check(item)) return wrong_type(item, "tuple", "attributes");
    // For example, ("color",) raises "expected a tuple of 2 elements, got 1", with a note naming
    // attributes.
    if (PyTuple_Size(item) != 2) {
      PyErr_Format(PyExc_TypeError, "expected a tuple of 2 elements, got %zd", PyTuple_Size(item));
      add_note_to_current_exception("while processing 'attributes'");
      return pending_already_set();
    }
    auto name = argument_text(PyTuple_GetItem(item, 0), "attributes");
    if (!name) return std::unexpected(std::move(name.error()));
    auto text = argument_text(PyTuple_GetItem(item, 1), "attributes");
    if (!text) return std::unexpected(std::move(text.error()));
    pairs.emplace_back(std::move(*name), std::move(*text));
  }
  return pairs;
}

// The filter rule: no filter when every field is absent and no attribute pair is given.
PyResult<std::optional<SearchFilter>> build_filter(const RawFilter& raw) {
  SearchFilter filter;
  // All strings are validated before anything is assigned, so a failure leaves no half-built
  // filter.
  auto source_type = optional_validated_str(raw.source_type, argument_named("source_type"));
  if (!source_type) return std::unexpected(std::move(source_type.error()));
  auto kind = optional_validated_str(raw.kind, argument_named("kind"));
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto status = optional_validated_str(raw.status, argument_named("status"));
  if (!status) return std::unexpected(std::move(status.error()));
  for (const auto& [name, value] : raw.attributes) {
    if (auto ok = validate_ffi_string(name); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = validate_ffi_string(value); !ok) return std::unexpected(std::move(ok.error()));
  }
  filter.source_type = std::move(*source_type);
  filter.kind = std::move(*kind);
  filter.created_after = raw.created_after;
  filter.status = std::move(*status);
  filter.attributes = raw.attributes;
  // An empty attributes sequence with nothing else gives no filter, the same as passing nothing.
  // created_after=0 alone still gives a filter, because the optional is set.
  if (!filter.source_type && !filter.kind && !filter.created_after && !filter.status && filter.attributes.empty()) {
    return std::optional<SearchFilter>();
  }
  return std::optional<SearchFilter>(std::move(filter));
}

PyObject* result_or_raise(PyResult<SearchResult> result) {
  if (!result) return std::move(result.error()).raise_null();
  // A successful result becomes a new search result object; a failed one raises its error.
  return search_result_to_py(*result);
}

// ---- search ------------------------------------------------------------------------

const Signature kSearch("search", {{"query", true},
                                   {"source_type", false, true},
                                   {"kind", false, true},
                                   {"created_after", false, true},
                                   {"status", false, true},
                                   {"rerank_depth"},
                                   {"use_graph_arm"},
                                   {"alpha", false, true},
                                   {"pool_n", false, true},
                                   {"explain"},
                                   {"attributes", false, true},
                                   {"view", false, true},
                                   {"limit"}});

const Signature kSearchProjectedText("search_projected_text", {{"query", true},
                                                               {"name", true},
                                                               {"source_type", false, true},
                                                               {"kind", false, true},
                                                               {"created_after", false, true},
                                                               {"status", false, true},
                                                               {"attributes", false, true},
                                                               {"view", false, true},
                                                               {"limit"}});

const Signature kSearchTextOnly("search_text_only", {{"query", true}, {"view", false, true}, {"limit"}});

PyObject* search(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs) {
  BoundArguments b;
  // Conversions run in parameter order, which decides which error is raised when several arguments
  // are wrong.
  KORVANE_ARG(b, bind_arguments(kSearch, args, kwargs));
  HybridSearchRequest request;
  KORVANE_ARG(request.query, argument_text(b[0].get(), "query"));
  RawFilter raw;
  raw.source_type = b[1].get();
  raw.kind = b[2].get();
  if (b[3]) KORVANE_ARG(raw.created_after, argument_i64(b[3].get(), "created_after"));
  raw.status = b[4].get();
  if (b[5]) KORVANE_ARG(request.rerank_depth, argument_u64(b[5].get(), "rerank_depth"));
  if (b[6]) KORVANE_ARG(request.use_graph_arm, argument_bool(b[6].get(), "use_graph_arm"));
  std::optional<double> alpha;
  if (b[7]) KORVANE_ARG(alpha, argument_f64(b[7].get(), "alpha"));
  std::optional<uint64_t> pool_n;
  if (b[8]) KORVANE_ARG(pool_n, argument_u64(b[8].get(), "pool_n"));
  if (b[9]) KORVANE_ARG(request.explain, argument_bool(b[9].get(), "explain"));
  if (b[10]) KORVANE_ARG(raw.attributes, attribute_pairs(b[10].get()));
  KORVANE_ARG(request.view, read_view_argument(b[11].get()));
  // Set to 10 first, then overwritten only when limit is passed.
  request.limit = kDefaultSearchLimit;
  if (b[12]) KORVANE_ARG(request.limit, argument_u64(b[12].get(), "limit"));
  // The query is checked only after every argument is converted, so a type error elsewhere is
  // raised before a bad query string.
  KORVANE_CHECK(validate_ffi_string(request.query));
  KORVANE_ARG(request.filter, build_filter(raw));
  // alpha omitted gives 0.3. pool_n omitted follows rerank_depth, so rerank_depth=50 without
  // pool_n gives pool_n 50.
  request.alpha = alpha.value_or(kDefaultAlpha);
  request.pool_n = pool_n.value_or(request.rerank_depth);
  // A rerank_depth of 0 asks for no reranking, so no environment is captured and no warning check
  // runs.
  const bool asks_rerank = request.rerank_depth != 0;
  // A first reranking reads its settings from a copy of the environment taken here, with
  // the interpreter lock held (the reader thread that loads it holds none).
  if (asks_rerank) request.environment = std::make_shared<const process::Environment>(process::Environment::capture());
  // The request is moved into the lambda, so the engine call owns it. call_engine also supplies
  // the Interruption.
  auto result = call_engine(engine, [request = std::move(request)](Engine& e, const time::Interruption& i) {
    return e.search_reranked_view_with_limit(request, i);
  });
  // After a successful reranked search the warning helper runs. If it reports failure, its error
  // is raised and the result is dropped.
  if (result && asks_rerank && !warn_when_reranking_keeps_the_order()) return nullptr;
  return result_or_raise(std::move(result));
}

PyObject* search_projected_text(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs) {
  BoundArguments b;
  KORVANE_ARG(b, bind_arguments(kSearchProjectedText, args, kwargs));
  std::string query, name;
  KORVANE_ARG(query, argument_text(b[0].get(), "query"));
  KORVANE_ARG(name, argument_text(b[1].get(), "name"));
  RawFilter raw;
  raw.source_type = b[2].get();
  raw.kind = b[3].get();
  if (b[4]) KORVANE_ARG(raw.created_after, argument_i64(b[4].get(), "created_after"));
  raw.status = b[5].get();
  if (b[6]) KORVANE_ARG(raw.attributes, attribute_pairs(b[6].get()));
  ReadView view;
  KORVANE_ARG(view, read_view_argument(b[7].get()));
  uint64_t limit = kDefaultSearchLimit;
  if (b[8]) KORVANE_ARG(limit, argument_u64(b[8].get(), "limit"));
  KORVANE_CHECK(validate_ffi_string(query));
  KORVANE_CHECK(validate_ffi_string(name));
  std::optional<SearchFilter> filter;
  KORVANE_ARG(filter, build_filter(raw));
  // The lambda owns the filter, so the pointer stays valid for the call. No filter is passed as
  // nullptr.
  return result_or_raise(call_engine(engine, [query = std::move(query), name = std::move(name),
                                              filter = std::move(filter), view,
                                              limit](Engine& e, const time::Interruption& i) {
    return e.search_projected_text_with_limit(query, name, filter ? &*filter : nullptr, view, limit, i);
  }));
}

PyObject* search_text_only(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs) {
  BoundArguments b;
  KORVANE_ARG(b, bind_arguments(kSearchTextOnly, args, kwargs));
  std::string query;
  KORVANE_ARG(query, argument_text(b[0].get(), "query"));
  ReadView view;
  KORVANE_ARG(view, read_view_argument(b[1].get()));
  uint64_t limit = kDefaultSearchLimit;
  if (b[2]) KORVANE_ARG(limit, argument_u64(b[2].get(), "limit"));
  KORVANE_CHECK(validate_ffi_string(query));
  // Text-only search takes no filter, only query, view and limit.
  return result_or_raise(call_engine(engine, [query = std::move(query), view, limit](Engine& e,
                                                                                    const time::Interruption& i) {
    return e.search_text_only_view_with_limit(query, view, limit, i);
  }));
}

// ---- telemetry ---------------------------------------------------------------------

const Signature kRecordFeedback("record_feedback",
                                {{"query_id", true}, {"relevant_ids", true}, {"irrelevant_ids", true},
                                 {"label_source", true}});
const Signature kEnableTelemetry("enable_telemetry", {{"sink_path", true}});
const Signature kLastQueryId("last_telemetry_query_id", {});

// A sequence (not a str) of ints from 0 to 2**64 - 1.
PyResult<std::vector<uint64_t>> id_sequence(PyObject* value, const char* parameter) {
  // bytes is also refused because it iterates as small ints and would otherwise pass as a list of
  // ids.
  if (PyUnicode_Check(value) || PyBytes_Check(value) || !PySequence_Check(value)) {
    return wrong_type(value, "Sequence", parameter);
  }
  PyRef items = PyRef::steal(PySequence_List(value));
  if (!items) return pending_already_set();
  std::vector<uint64_t> ids;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    // Each item must be an int before the range conversion; bool passes this check because it is
    // an int subclass.
    if (!PyLong_Check(item)) return wrong_type(item, "int", parameter);
    auto id = argument_u64(item, parameter);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

PyObject* record_feedback(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs) {
  BoundArguments b;
  KORVANE_ARG(b, bind_arguments(kRecordFeedback, args, kwargs));
  std::string query_id, label_source;
  std::vector<uint64_t> relevant, irrelevant;
  KORVANE_ARG(query_id, argument_str(b[0].get(), "query_id"));
  KORVANE_ARG(relevant, id_sequence(b[1].get(), "relevant_ids"));
  KORVANE_ARG(irrelevant, id_sequence(b[2].get(), "irrelevant_ids"));
  KORVANE_ARG(label_source, argument_str(b[3].get(), "label_source"));
  KORVANE_CHECK(validate_ffi_string(query_id));
  KORVANE_CHECK(validate_ffi_string(label_source));
  // Feedback runs through call_engine without an Interruption argument. Success returns None.
  auto done = call_engine(engine, [query_id = std::move(query_id), relevant = std::move(relevant),
                                   irrelevant = std::move(irrelevant),
                                   label_source = std::move(label_source)](Engine& e) {
    return e.record_feedback(query_id, relevant, irrelevant, label_source);
  });
  if (!done) return std::move(done.error()).raise_null();
  Py_RETURN_NONE;
}

PyObject* enable_telemetry(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs) {
  BoundArguments b;
  KORVANE_ARG(b, bind_arguments(kEnableTelemetry, args, kwargs));
  std::string path;
  KORVANE_ARG(path, argument_path(b[0].get(), "sink_path"));
  KORVANE_CHECK(validate_ffi_string(path));
  // The sink path is validated first, then handed to the engine. A failure raises the engine's
  // error.
  auto done = call_engine(engine, [path = std::move(path)](Engine& e) { return e.enable_telemetry(path); });
  if (!done) return std::move(done.error()).raise_null();
  Py_RETURN_NONE;
}

PyObject* last_telemetry_query_id(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs) {
  BoundArguments b;
  KORVANE_ARG(b, bind_arguments(kLastQueryId, args, kwargs));
  // Reads the id directly from the engine, without call_engine. None when the engine has no id.
  auto id = engine->last_telemetry_query_id();
  if (!id) Py_RETURN_NONE;
  // Decoded as UTF-8; undecodable bytes raise instead of being replaced.
  return PyUnicode_FromStringAndSize(id->data(), static_cast<Py_ssize_t>(id->size()));
}

#undef KORVANE_CHECK

}  // namespace

// The exported entry points forward to the local implementations unchanged.
PyObject* engine_search(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs) {
  return search(engine, args, kwargs);
}
PyObject* engine_search_projected_text(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs) {
  return search_projected_text(engine, args, kwargs);
}
PyObject* engine_search_text_only(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs) {
  return search_text_only(engine, args, kwargs);
}
PyObject* engine_record_feedback(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs) {
  return record_feedback(engine, args, kwargs);
}
PyObject* engine_enable_telemetry(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs) {
  return enable_telemetry(engine, args, kwargs);
}
PyObject* engine_last_telemetry_query_id(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs) {
  return last_telemetry_query_id(engine, args, kwargs);
}

}  // namespace korvane::py
