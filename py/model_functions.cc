/*
 * Provides two module functions that need no engine: reranking passages with a cross-encoder, and
 * CLS-pooled batch embedding. Each one binds and converts its arguments with the interpreter lock
 * held, runs the model work through detail::run_without_interpreter, and builds Python lists of
 * results once the lock is back. A fault in the native work raises the function's panic message.
 * The embedder is built once per process and cached in a cell read only under the lock, and a
 * local shared_ptr keeps it alive while the lock is released.
 */
#include "py/model_functions.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "embedder/bge_embedder.h"
#include "engine/search/cross_encoder_rerank.h"
#include "platform/process/environment.h"
#include "py/argument_binder.h"
#include "py/calling_convention.h"
#include "py/conversions.h"
#include "py/entry_point.h"
#include "py/py_ref.h"

namespace korvane::py {

namespace {

// Each message is used twice: as the fault message of guarded_entry and in raise_fault when the
// native work faults.
constexpr const char* kRerankPanic = "rerank panic (see logs)";
constexpr const char* kEmbedBatchClsPanic = "embed_batch_cls panic (see logs)";

// Runs `work` without the interpreter lock; nullopt when it faulted.
template <class Work>
auto without_interpreter(Work work) -> std::optional<std::invoke_result_t<Work&>> {
  // The result is stored from inside the closure. Any ending other than Completed yields nullopt,
  // and the interruption is not consulted.
  std::optional<std::invoke_result_t<Work&>> out;
  const auto ended = detail::run_without_interpreter([&](const time::Interruption&) { out.emplace(work()); });
  if (ended != detail::NativeWork::Completed) return std::nullopt;
  return out;
}

// A sequence of texts (a str itself is refused), each through the NUL check.
PyResult<std::vector<std::string>> sequence_of_texts(PyObject* value, const char* parameter) {
  // A str is itself a sequence, so without this check "ab" would become the two texts "a" and "b".
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    add_note_to_current_exception(std::string("while processing '") + parameter + "'");
    return pending_already_set();
  }
  if (!PySequence_Check(value)) return wrong_type(value, "Sequence", parameter);
  const Py_ssize_t size = PySequence_Size(value);
  // A negative size means the sequence raised and the error is already set.
  if (size < 0) return pending_already_set();
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(size));
  // Items are converted in order; the first that is not text ends the loop with its error, noted
  // with the parameter.
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    if (!item) return pending_already_set();
    auto text = argument_text(item.get(), parameter);
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  // The NUL check runs only after every item has converted, so for ["a\0", 5] the TypeError for 5
  // is raised, not the NUL error.
  for (const auto& text : texts) {
    if (auto ok = validate_ffi_string(text); !ok) return std::unexpected(std::move(ok.error()));
  }
  return texts;
}

// Builds one {"id", "score", "ce_score"} dict. ce_score is None when the row has none. Any
// allocation or insertion failure returns nullptr with the error set, and the PyRefs release what
// was built.
PyObject* rerank_row(const RerankRow& row) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef id = PyRef::steal(PyLong_FromUnsignedLongLong(row.id));
  PyRef score = PyRef::steal(PyFloat_FromDouble(row.score));
  PyRef ce = row.ce_score ? PyRef::steal(PyFloat_FromDouble(*row.ce_score)) : PyRef::borrow(Py_None);
  if (!id || !score || !ce) return nullptr;
  if (PyDict_SetItemString(dict.get(), "id", id.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "score", score.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "ce_score", ce.get()) != 0) {
    return nullptr;
  }
  return dict.release();
}

const Signature kRerankSignature("rerank", {{"query", true},
                                            {"passages", true},
                                            {"rerank_depth", true},
                                            {"alpha", false, true},
                                            {"pool_n", false, true}});

PyObject* rerank(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry(
      [&]() -> PyObject* {
        auto bound = bind_arguments(kRerankSignature, args, kwargs);
        if (!bound) return std::move(bound.error()).raise_null();
        const BoundArguments& a = *bound;
        auto query = argument_text(a[0].get(), "query");
        if (!query) return std::move(query.error()).raise_null();
        auto list = argument_list(a[1].get(), "passages");
        if (!list) return std::move(list.error()).raise_null();
        auto depth = argument_u64(a[2].get(), "rerank_depth");
        if (!depth) return std::move(depth.error()).raise_null();
        // alpha defaults to 0.3 and pool_n to rerank_depth, so rerank_depth=5 without pool_n gives
        // a pool of 5.
        double alpha = 0.3;
        if (a[3]) {
          auto given = argument_f64(a[3].get(), "alpha");
          if (!given) return std::move(given.error()).raise_null();
          alpha = *given;
        }
        uint64_t pool_n = *depth;
        if (a[4]) {
          auto given = argument_u64(a[4].get(), "pool_n");
          if (!given) return std::move(given.error()).raise_null();
          pool_n = *given;
        }
        // The query's NUL check runs after every argument has converted, so a type error in any
        // argument is raised first.
        if (auto ok = validate_ffi_string(*query); !ok) return std::move(ok.error()).raise_null();
        auto passages = translate_passages(*list);
        if (!passages) return std::move(passages.error()).raise_null();

        std::vector<RerankPassageInput> inputs;
        inputs.reserve(passages->size());
        // Bodies are moved into the inputs, leaving the translated passages unusable after this
        // loop.
        for (auto& p : *passages) inputs.push_back({std::move(p.body), p.id, p.score});
        // With rerank_depth 0 or no passages no reranking is asked, so no unavailability warning
        // is issued afterwards.
        const bool asks_rerank = *depth != 0 && !inputs.empty();
        // On the main thread the cross-encoder's first load, which may wait on the
        // network, answers signals as every long call does.
        // The device policy and the fetch's settings are read from a copy of the environment
        // taken here, with the interpreter lock held.
        const process::Environment environment = *depth != 0 ? process::Environment::capture() : process::Environment();
        std::optional<std::expected<std::vector<RerankRow>, std::string>> outcome;
        const auto ended = detail::run_without_interpreter([&](const time::Interruption& interruption) {
          outcome.emplace(rerank_passages(*query, std::move(inputs), *depth, pool_n, alpha, environment, interruption));
        });
        if (ended == detail::NativeWork::Interrupted || ended == detail::NativeWork::InterruptedAfterCommit) {
          return nullptr;  // the handler's exception is pending
        }
        // A fault, or an ending that left no outcome, raises the panic message.
        if (ended == detail::NativeWork::Faulted || !outcome) return raise_fault(kRerankPanic);
        // A string error from the reranker, e.g. a malformed passage or a non-finite score,
        // becomes WriteValidationError with that text.
        if (!*outcome) return pending(ExceptionClass::WriteValidationError, outcome->error()).error().raise_null();
        // The warning comes after the model work. If a warnings filter turns it into an exception,
        // the call raises it instead of returning rows.
        if (asks_rerank && !warn_when_reranking_keeps_the_order()) return nullptr;
        PyRef rows = PyRef::steal(PyList_New(0));
        if (!rows) return nullptr;
        for (const auto& row : **outcome) {
          PyRef item = PyRef::steal(rerank_row(row));
          if (!item || PyList_Append(rows.get(), item.get()) != 0) return nullptr;
        }
        return rows.release();
      },
      kRerankPanic);
}

// The process-wide CLS embedder: set by the first successful build, never released. Read
// and written with the interpreter lock held only.
std::shared_ptr<const BgeEmbedder>& cls_embedder_cell() {
  // Heap-allocated and never deleted, so no destructor runs for it when the process exits.
  static auto* cell = new std::shared_ptr<const BgeEmbedder>();
  return *cell;
}

const Signature kEmbedBatchClsSignature("embed_batch_cls", {{"texts", true}});

PyObject* embed_batch_cls(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry(
      [&]() -> PyObject* {
        auto bound = bind_arguments(kEmbedBatchClsSignature, args, kwargs);
        if (!bound) return std::move(bound.error()).raise_null();
        auto texts = sequence_of_texts((*bound)[0].get(), "texts");
        if (!texts) return std::move(texts.error()).raise_null();
        // An empty sequence returns an empty list before any embedder is built, so it succeeds
        // even when the weights are unavailable.
        if (texts->empty()) return PyList_New(0);

        auto& cell = cls_embedder_cell();
        if (!cell) {
          // Built with the interpreter lock held, so one thread at a time builds it (and
          // the environment it reads cannot change meanwhile).
          auto built = BgeEmbedder::create(process::Environment::capture());
          if (!built) {
            return pending(ExceptionClass::EmbedderNotConfiguredError,
                           "default embedder weights unavailable: " + built.error().message())
                .error()
                .raise_null();
          }
          (*built)->set_cls_pooling(true);
          // The built embedder is stored only if the cell is still empty, so an existing one is
          // never replaced.
          if (!cell) cell = std::move(*built);
        }
        // The copy keeps the embedder alive while the lock is released; the cell itself is not
        // read without the lock.
        std::shared_ptr<const BgeEmbedder> embedder = cell;
        auto outcome = without_interpreter([&] {
          // The views point into texts, which outlives the call.
          std::vector<std::string_view> views(texts->begin(), texts->end());
          return embedder->embed_batch(views);
        });
        if (!outcome) return raise_fault(kEmbedBatchClsPanic);
        if (!*outcome) {
          return pending(ExceptionClass::EmbedderError, "embed_batch_cls: " + outcome->error().to_string())
              .error()
              .raise_null();
        }
        // The list is preallocated and filled with PyList_SetItem. On an early return its unfilled
        // slots are NULL, which CPython's list deallocation accepts, and a partly filled row is
        // released explicitly.
        PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>((*outcome)->size())));
        if (!out) return nullptr;
        for (size_t i = 0; i < (*outcome)->size(); ++i) {
          const Vector& v = (**outcome)[i];
          PyObject* row = PyList_New(static_cast<Py_ssize_t>(v.size()));
          if (row == nullptr) return nullptr;
          for (size_t k = 0; k < v.size(); ++k) {
            PyObject* f = PyFloat_FromDouble(static_cast<double>(v[k]));
            if (f == nullptr) {
              Py_DECREF(row);
              return nullptr;
            }
            PyList_SetItem(row, static_cast<Py_ssize_t>(k), f);  // steals f
          }
          PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), row);  // steals row
        }
        return out.release();
      },
      kEmbedBatchClsPanic);
}

}  // namespace

// Returns true when no reason is given or the warning was issued. It returns false only when
// issuing the warning raised, with that exception set.
bool warn_when_reranking_keeps_the_order() {
  const std::optional<std::string> reason = reranker_unavailable_reason();
  return !reason || PyErr_WarnEx(PyExc_RuntimeWarning, reason->c_str(), 1) == 0;
}

// Only the docstring states rerank's contract; the code above takes rerank_depth and pool_n as
// unsigned ints, so a negative value fails in conversion.
PyMethodDef kRerankFunction = {
    "rerank", as_method(rerank), METH_VARARGS | METH_KEYWORDS,
    "rerank(query, passages, rerank_depth, alpha=None, pool_n=None)\n--\n\n"
    "Reranks passages for query with the cross-encoder, without an engine. passages\n"
    "is a list of dicts {\"id\": int, \"body\": str, \"score\": float} in their current\n"
    "order; the head of rerank_depth passages (from a pool of pool_n, default\n"
    "rerank_depth) gets the cross-encoder's probability, blended in with the weight\n"
    "alpha (default 0.3). Returns a list of dicts {\"id\", \"score\", \"ce_score\"} in the\n"
    "new order; when the cross-encoder cannot be loaded the order stays, ce_score is\n"
    "None, and a RuntimeWarning says why (its files could not be fetched, and where\n"
    "they are looked for). Its first load, which may fetch the files, answers\n"
    "Ctrl-C and signal handlers on the main thread. Raises WriteValidationError for\n"
    "a malformed passage (the message says which passage and field), a score that\n"
    "is not finite, or a reranker device policy that cannot be honoured; TypeError\n"
    "for an argument of the wrong type; OverflowError for a negative rerank_depth or\n"
    "pool_n (the exception's note names the argument)."};

// The docstring names the environment variable; the code passes a captured copy of the environment
// to BgeEmbedder::create.
PyMethodDef kEmbedBatchClsFunction = {
    "embed_batch_cls", as_method(embed_batch_cls), METH_VARARGS | METH_KEYWORDS,
    "embed_batch_cls(texts)\n--\n\n"
    "Embeds many texts with the pinned default weights using first-token (CLS)\n"
    "pooling and L2 normalisation, honouring KORVANE_EMBED_DEVICE; one list of\n"
    "floats per input, in input order. Distinct from Engine.embed, which uses mean\n"
    "pooling. Raises EmbedderNotConfiguredError when the model files cannot be had,\n"
    "EmbedderError when embedding fails."};

}  // namespace korvane::py
