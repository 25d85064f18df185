/*
 * Turns the predicate dicts and filter-term dicts of list reads into engine Predicate and
 * FilterTerm values. Each key is read through subscript, which keeps a missing key a KeyError but
 * rewrites its text to name the owner, list the keys the dict holds and show the expected shape.
 * py_predicate_to_engine reads type, path and value, in that order, before it matches the type
 * word, so a missing or ill-typed key is reported before an unknown type. py_filter_term_to_engine
 * dispatches on the term word, and for "json" it recurses into py_predicate_to_engine with the
 * owner named through field_of. The first failure leaves a pending Python error and stops the
 * conversion.
 */
#include "py/predicate_conversion.h"

#include "py/argument_binder.h"
#include "py/conversions.h"
#include "py/engine_error_mapping.h"

namespace korvane::py {

namespace {

// The shapes a refusal of a missing key shows.
constexpr std::string_view kPredicateShape =
    "a predicate is {\"type\": \"eq\" | \"gt\" | \"gte\" | \"lt\" | \"lte\", \"path\": \"$.status\" (or another "
    "allowlisted path), \"value\": a bool, an int or a str}";
constexpr std::string_view kFilterTermShape =
    "a filter term is {\"term\": \"source_type\" | \"kind\" | \"status\", \"value\": a str}, {\"term\": "
    "\"created_after\", \"value\": int epoch seconds} or {\"term\": \"json\", \"predicate\": a read_list predicate}";

// What a dict holds, for a refusal: " (its keys: \"path\", \"value\")"; nothing for another
// mapping.
std::string keys_held(PyObject* mapping) {
  // Only a real dict is walked for its keys; any other mapping adds nothing to the refusal.
  if (!PyDict_Check(mapping)) return {};
  std::string listed;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(mapping, &position, &key, &value)) {
    // A str key is shown as its own text, quoted below; any other key is shown by its repr. If
    // repr or UTF-8 encoding fails, the error is cleared and the key is skipped, so building a
    // refusal never leaves a second error pending.
    PyRef shown = PyRef::steal(PyUnicode_Check(key) ? Py_NewRef(key) : PyObject_Repr(key));
    const char* text = shown ? PyUnicode_AsUTF8AndSize(shown.get(), nullptr) : nullptr;
    if (text == nullptr) {
      PyErr_Clear();
      continue;
    }
    listed += (listed.empty() ? "" : ", ") + (PyUnicode_Check(key) ? quoted(text) : std::string(text));
  }
  // A dict holding "path" and "value" yields ` (its keys: "path", "value")`; an empty dict yields
  // " (it has no keys)".
  return listed.empty() ? " (it has no keys)" : " (its keys: " + listed + ")";
}

// mapping[key], with the interpreter's own TypeError on failure. A missing key stays the
// interpreter's KeyError, whose text is the key followed by what lacks it (`owner`), the
// keys it has, and the `shape` it should have.
PyResult<PyRef> subscript(PyObject* mapping, std::string_view owner, const char* key, std::string_view shape) {
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) return pending_already_set();
  PyRef value = PyRef::steal(PyObject_GetItem(mapping, name.get()));
  if (value) return value;
  // Only KeyError is rewritten; any other exception from __getitem__, such as TypeError for a
  // value that cannot be subscripted, passes through unchanged.
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return pending_already_set();
  PyErr_Clear();
  // For a missing "type" in predicates[0], the text reads: the key, ": predicates[0] has no key",
  // the quoted key, the key list, then the shape.
  const std::string message = std::string(key) + ": " + std::string(owner) + " has no key " + quoted(key) +
                              keys_held(mapping) + "; " + std::string(shape);
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  // If the message str cannot be built, the error from PyUnicode_FromStringAndSize stays pending
  // instead of the KeyError.
  if (text) PyErr_SetObject(PyExc_KeyError, text.get());
  return pending_already_set();
}

PyResult<std::string> subscript_text(PyObject* mapping, std::string_view owner, const char* key,
                                     std::string_view shape) {
  auto value = subscript(mapping, owner, key, shape);
  if (!value) return std::unexpected(std::move(value.error()));
  // A present value must still pass the validated-string rule, and field_of names the field from
  // owner and key.
  return extract_validated_str(value->get(), field_of(owner, key));
}

constexpr const char* kPredicateValueTypes = "a bool, an int or a str";

// A bool first (True/False or NumPy's bool), then an int that fits 64 signed bits, else
// the validated-string rule. Any other value is refused by its field (`what`), with the
// types a value may have.
PyResult<PredicateValue> predicate_value(PyObject* value, const std::string& what) {
  // Bool is tested before int because bool is an int subclass; without this check, True would
  // become the int 1.
  if (is_bool_like(value)) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return pending_already_set();
    return PredicateValue(truth == 1);
  }
  if (!PyUnicode_Check(value)) {
    // PyNumber_Index takes ints and objects with __index__ but not floats, so 1.5 is refused by
    // wrong_value_type. Its own error is cleared because that refusal replaces it.
    PyRef index = PyRef::steal(PyNumber_Index(value));
    PyErr_Clear();
    if (!index) return wrong_value_type(value, what, kPredicateValueTypes);
    const long long number = PyLong_AsLongLong(index.get());
    // A result of -1 with an error pending means overflow: 2**63 becomes a WriteValidationError,
    // while a real -1 has no error pending and passes.
    if (number == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return pending(ExceptionClass::WriteValidationError,
                     what + " must be " + kPredicateValueTypes +
                         ", not an int outside the signed 64-bit range (" + kSigned64Range + ")");
    }
    return PredicateValue(static_cast<int64_t>(number));
  }
  auto text = extract_validated_str(value, what);
  if (!text) return std::unexpected(std::move(text.error()));
  return PredicateValue(std::move(*text));
}

struct PredicateWord {
  const char* word;
  std::optional<ComparisonOp> op;  // absent for equality
};

// "eq" maps to json_path_eq; each other word maps to json_path_compare with its operator. Matching
// is exact, so "GT" is unknown.
constexpr PredicateWord kPredicateWords[] = {
    {"eq", std::nullopt},         {"gt", ComparisonOp::Gt}, {"gte", ComparisonOp::Gte},
    {"lt", ComparisonOp::Lt},     {"lte", ComparisonOp::Lte},
};

}  // namespace

PyResult<Predicate> py_predicate_to_engine(PyObject* mapping, std::string_view owner) {
  auto type = subscript_text(mapping, owner, "type", kPredicateShape);
  if (!type) return std::unexpected(std::move(type.error()));
  auto path = subscript_text(mapping, owner, "path", kPredicateShape);
  if (!path) return std::unexpected(std::move(path.error()));
  auto raw_value = subscript(mapping, owner, "value", kPredicateShape);
  if (!raw_value) return std::unexpected(std::move(raw_value.error()));
  auto value = predicate_value(raw_value->get(), field_of(owner, "value"));
  if (!value) return std::unexpected(std::move(value.error()));

  for (const PredicateWord& word : kPredicateWords) {
    if (*type != word.word) continue;
    auto made = word.op ? Predicate::json_path_compare(std::move(*path), std::move(*value), *word.op)
                        : Predicate::json_path_eq(std::move(*path), std::move(*value));
    // A refusal from the engine's constructor is mapped to its Python exception by
    // engine_error_to_py.
    if (!made) return std::unexpected(engine_error_to_py(std::move(made.error())));
    return std::move(*made);
  }
  // Because all three keys are read first, a dict with an unknown type but no "value" raises
  // KeyError, not this ValueError.
  return pending(ExceptionClass::ValueError,
                 "unknown predicate type '" + *type + "'; expected 'eq', 'gt', 'gte', 'lt', or 'lte'");
}

PyResult<FilterTerm> py_filter_term_to_engine(PyObject* mapping, std::string_view owner) {
  auto term = subscript_text(mapping, owner, "term", kFilterTermShape);
  if (!term) return std::unexpected(std::move(term.error()));
  const std::string& word = *term;
  // These three terms share a single string read of "value" and differ only in the variant they
  // build.
  if (word == "source_type" || word == "kind" || word == "status") {
    auto value = subscript_text(mapping, owner, "value", kFilterTermShape);
    if (!value) return std::unexpected(std::move(value.error()));
    if (word == "source_type") return FilterTerm{FilterTerm::SourceType{std::move(*value)}};
    if (word == "kind") return FilterTerm{FilterTerm::Kind{std::move(*value)}};
    return FilterTerm{FilterTerm::Status{std::move(*value)}};
  }
  if (word == "created_after") {
    auto value = subscript(mapping, owner, "value", kFilterTermShape);
    if (!value) return std::unexpected(std::move(value.error()));
    // created_after uses the interpreter's own errors without any rewrite: a str value raises
    // TypeError and 2**63 raises OverflowError, unlike predicate_value.
    PyRef index = PyRef::steal(PyNumber_Index(value->get()));
    if (!index) return pending_already_set();
    const long long seconds = PyLong_AsLongLong(index.get());
    if (seconds == -1 && PyErr_Occurred()) return pending_already_set();
    return FilterTerm{FilterTerm::CreatedAfter{static_cast<int64_t>(seconds)}};
  }
  if (word == "json") {
    auto predicate_dict = subscript(mapping, owner, "predicate", kFilterTermShape);
    if (!predicate_dict) return std::unexpected(std::move(predicate_dict.error()));
    // The nested dict is checked as a full predicate, and its errors are named under the
    // "predicate" field of this term.
    auto predicate = py_predicate_to_engine(predicate_dict->get(), field_of(owner, "predicate"));
    if (!predicate) return std::unexpected(std::move(predicate.error()));
    return FilterTerm{FilterTerm::Json{std::move(*predicate)}};
  }
  return pending(ExceptionClass::ValueError,
                 "unknown filter term '" + word + "'; expected source_type/kind/created_after/status/json");
}

}  // namespace korvane::py
