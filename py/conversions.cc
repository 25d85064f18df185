/*
 * Turns Python arguments, dict fields and lists into engine input. Most failures become
 * WriteValidationError messages that name the offending value by a path built from argument_named,
 * element_of and field_of, such as "passages[2]" followed by a quoted key. Dict readers go through
 * dict_lookup, which tells an absent key apart from a lookup error; required readers treat None
 * like absence. Several readers clear the interpreter's own error and replace it with their
 * message.
 */
#include "py/conversions.h"

#include "embedder-api/embedder_error.h"
#include "engine/write/source_id.h"
#include "py/argument_binder.h"

namespace korvane::py {

namespace {

std::unexpected<PendingError> write_validation(std::string message) {
  return pending(ExceptionClass::WriteValidationError, std::move(message));
}

// Reads two required text fields, first key before second, so a bad first field is reported even
// when the second is also bad.
template <class Pair>
PyResult<Pair> dict_text_pair(PyObject* item, const std::string& owner, const char* not_dict, const char* first,
                              const char* second) {
  if (!PyDict_Check(item)) return write_validation(not_dict);
  auto a = dict_str_required(item, first, owner);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = dict_str_required(item, second, owner);
  if (!b) return std::unexpected(std::move(b.error()));
  return Pair{std::move(*a), std::move(*b)};
}

}  // namespace

// A null value (an omitted argument or field) reads "<what> must be a str"; a non-str value also
// names its type. A string that cannot be encoded has the interpreter error cleared and replaced
// by the not-UTF-8 message, and a string holding a NUL byte is rejected.
PyResult<std::string> extract_validated_str(PyObject* value, std::string_view what) {
  if (value == nullptr) return write_validation(std::string(what) + " must be a str");
  if (!PyUnicode_Check(value)) return wrong_value_type(value, what, "a str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return write_validation(kNotUtf8Message);
  }
  std::string text(data, static_cast<size_t>(size));
  if (auto ok = validate_ffi_string(text); !ok) return std::unexpected(std::move(ok.error()));
  return text;
}

// Only a null value means absent here; None is not treated as absent and fails as a non-str.
PyResult<std::optional<std::string>> optional_validated_str(PyObject* value, std::string_view what) {
  if (value == nullptr) return std::optional<std::string>();
  auto text = extract_validated_str(value, what);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::string argument_named(std::string_view parameter) { return "argument " + quoted(parameter); }

// element_of("passages", 2) gives "passages[2]".
std::string element_of(std::string_view owner, size_t index) {
  return std::string(owner) + "[" + std::to_string(index) + "]";
}

// With no owner the key alone is named as a field; with an owner the quoted key is subscripted
// onto it, building nested paths.
std::string field_of(std::string_view owner, std::string_view key) {
  if (owner.empty()) return "field " + quoted(key);
  return std::string(owner) + "[" + quoted(key) + "]";
}

std::unexpected<PendingError> wrong_value_type(PyObject* value, std::string_view what, std::string_view needs) {
  return write_validation(std::string(what) + " must be " + std::string(needs) + ", not " + type_name_of(value));
}

// Unlike argument_str, a non-str raises TypeError with the parameter note, while an unencodable
// string becomes a WriteValidationError with the interpreter error cleared.
PyResult<std::string> argument_text(PyObject* value, const char* parameter) {
  if (!PyUnicode_Check(value)) return wrong_type(value, "str", parameter);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return write_validation(kNotUtf8Message);
  }
  return std::string(data, static_cast<size_t>(size));
}

// Rejects any embedded NUL, since such text would be cut short by interfaces that end strings at
// NUL.
PyResult<void> validate_ffi_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return write_validation(kEmbeddedNulMessage);
  return {};
}

std::string quoted(std::string_view text) { return quote_escaped(text); }

// An absent key yields an empty reference with no error set; a failed lookup, such as an
// unhashable key, keeps the interpreter's exception.
PyResult<PyRef> dict_lookup(PyObject* dict, const char* key) {
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) return pending_already_set();
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  if (value == nullptr && PyErr_Occurred()) return pending_already_set();
  return PyRef::borrow(value);
}

// The missing-field message names only the key, while the type and encoding messages carry the
// full owner path.
PyResult<std::string> dict_str_required(PyObject* dict, const char* key, std::string_view owner) {
  auto value = dict_lookup(dict, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value || value->get() == Py_None) {
    return write_validation("write item missing required field " + py::quoted(key));
  }
  return extract_validated_str(value->get(), field_of(owner, key));
}

PyResult<std::optional<std::string>> dict_str(PyObject* dict, const char* key) {
  auto value = dict_lookup(dict, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value || value->get() == Py_None) return std::optional<std::string>();
  // An empty owner makes the path "field <quoted key>" without any parent.
  return optional_validated_str(value->get(), field_of({}, key));
}

PyResult<std::optional<int64_t>> dict_epoch_seconds(PyObject* dict, const char* key) {
  auto value = dict_lookup(dict, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value || value->get() == Py_None) return std::optional<int64_t>();
  const std::string field = "field " + py::quoted(key) + " must be an integer (epoch seconds) or None";
  // bool is rejected explicitly because it is an int subclass and would otherwise pass
  // PyNumber_Index as 0 or 1.
  if (PyBool_Check(value->get())) return write_validation(field + ", not a bool");
  PyRef index = PyRef::steal(PyNumber_Index(value->get()));
  // A value without __index__, such as a float or a str, gets the generic integer-or-None message
  // with the interpreter error cleared.
  if (!index) {
    PyErr_Clear();
    return write_validation(field);
  }
  const long long seconds = PyLong_AsLongLong(index.get());
  // An int outside the signed 64-bit range raises OverflowError, which is cleared and reported
  // with the allowed range.
  if (seconds == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return write_validation(field + ", not an int outside the signed 64-bit range (" + kSigned64Range + ")");
  }
  return std::optional<int64_t>(static_cast<int64_t>(seconds));
}

PyResult<std::string> dict_source_id_required(PyObject* dict, const char* item_kind) {
  auto value = dict_lookup(dict, "source_id");
  if (!value) return std::unexpected(std::move(value.error()));
  // Absent and None are both refused with a message explaining why provenance is required.
  if (!*value || value->get() == Py_None) {
    return write_validation(std::string(item_kind) +
                            " write item missing required field \"source_id\": provenance is mandatory \u2014 a row "
                            "written without it can never be erased by erase_source");
  }
  auto text = extract_validated_str(value->get(), field_of({}, "source_id"));
  if (!text) return text;
  // Text that is_valid_source_id refuses gets the message describing an identifier that is
  // non-empty and outside the "_"-prefixed names.
  if (!is_valid_source_id(*text)) {
    return write_validation(
        "\"source_id\" must be a non-empty identifier outside the engine's reserved \"_\"-prefixed namespace");
  }
  return text;
}

PyResult<uint64_t> dict_u64_required(PyObject* passage, const char* key) {
  auto value = dict_lookup(passage, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value || value->get() == Py_None) return write_validation("passage missing required field " + py::quoted(key));
  PyRef index = PyRef::steal(PyNumber_Index(value->get()));
  // Starts at the conversion's error value so the shared check below covers both a failed index
  // conversion and an out-of-range result.
  unsigned long long number = static_cast<unsigned long long>(-1);
  if (index) number = PyLong_AsUnsignedLongLong(index.get());
  // A negative integer, for example -1, makes PyLong_AsUnsignedLongLong raise, so it fails with
  // the non-negative message rather than wrapping.
  if (!index || (number == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
    PyErr_Clear();
    return write_validation("passage field " + py::quoted(key) + " must be a non-negative integer");
  }
  return static_cast<uint64_t>(number);
}

PyResult<double> dict_f64_required(PyObject* passage, const char* key) {
  auto value = dict_lookup(passage, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value || value->get() == Py_None) return write_validation("passage missing required field " + py::quoted(key));
  // Any value PyFloat_AsDouble cannot convert is reported as not a number, with its interpreter
  // error cleared.
  const double number = PyFloat_AsDouble(value->get());
  if (number == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return write_validation("passage field " + py::quoted(key) + " must be a number");
  }
  return number;
}

// Each passage is read as id, then body, then score; only the body's messages carry the element
// index, as in "passages[3]" with its quoted key.
PyResult<std::vector<RerankPassage>> translate_passages(PyObject* list) {
  return translate_list<RerankPassage>(list, [](PyObject* item, size_t index) -> PyResult<RerankPassage> {
    if (!PyDict_Check(item)) return write_validation("passage must be a dict");
    auto id = dict_u64_required(item, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto body = dict_str_required(item, "body", element_of("passages", index));
    if (!body) return std::unexpected(std::move(body.error()));
    auto score = dict_f64_required(item, "score");
    if (!score) return std::unexpected(std::move(score.error()));
    return RerankPassage{*id, std::move(*body), *score};
  });
}

PyResult<std::vector<std::string>> translate_command(PyObject* list) {
  // Each element must be a str that encodes to UTF-8; either failure gives the same "cmd elements
  // must be strings" message.
  return translate_list<std::string>(list, [](PyObject* item, size_t) -> PyResult<std::string> {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    if (data == nullptr) {
      PyErr_Clear();
      return write_validation("cmd elements must be strings");
    }
    return std::string(data, static_cast<size_t>(size));
  });
}

// Each document needs source_doc_id and body as text, with errors named under "documents[i]".
PyResult<std::vector<ExtractorDocument>> translate_documents(PyObject* list) {
  return translate_list<ExtractorDocument>(list, [](PyObject* item, size_t index) {
    return dict_text_pair<ExtractorDocument>(item, element_of("documents", index), "document must be a dict",
                                             "source_doc_id", "body");
  });
}

// Each axis needs subject_logical_id and relation as text, with errors named under "axes[i]".
PyResult<std::vector<ConsolidationAxis>> translate_axes(PyObject* list) {
  return translate_list<ConsolidationAxis>(list, [](PyObject* item, size_t index) {
    return dict_text_pair<ConsolidationAxis>(item, element_of("axes", index), "axis must be a dict",
                                             "subject_logical_id", "relation");
  });
}

}  // namespace korvane::py
