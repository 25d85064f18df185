// The shared rules that turn Python values into engine values: the validated string, the
// NUL check, the field readers of caller dicts, and the element rules of list arguments.
// All run with the interpreter lock held; the first failing value raises and nothing
// reaches the engine.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/exceptions.h"
#include "py/py_ref.h"

namespace korvane::py {

inline constexpr const char* kNotUtf8Message = "string contains characters not representable as UTF-8 (lone surrogate)";
inline constexpr const char* kEmbeddedNulMessage = "embedded NUL byte in FFI string";
// The integers an engine field holds, as a refusal names them.
inline constexpr const char* kSigned64Range = "-2**63 to 2**63 - 1";

// A str (a subclass counts) that encodes as UTF-8 and holds no NUL, as an owned copy;
// anything else is WriteValidationError. A value that is not a str is refused by `what` it
// was given as and its type ("argument \"logical_id\" must be a str, not int"); a str
// holding a lone surrogate keeps the validated-string message.
PyResult<std::string> extract_validated_str(PyObject* value, std::string_view what);
// The same for an optional argument: nullptr (absent) gives absent.
PyResult<std::optional<std::string>> optional_validated_str(PyObject* value, std::string_view what);
// What an argument is called in a refusal: `argument "<parameter>"`.
std::string argument_named(std::string_view parameter);
// What an element or a field is called in a refusal: `<owner>[<index>]`, `<owner>["<key>"]`.
std::string element_of(std::string_view owner, size_t index);
std::string field_of(std::string_view owner, std::string_view key);
// WriteValidationError "<what> must be <needs>, not <type of value>".
std::unexpected<PendingError> wrong_value_type(PyObject* value, std::string_view what, std::string_view needs);
// A str argument (TypeError naming `parameter` otherwise) that encodes as UTF-8: a lone
// surrogate is WriteValidationError with the validated-string rule's message. The NUL check
// is left to validate_ffi_string.
PyResult<std::string> argument_text(PyObject* value, const char* parameter);
// WriteValidationError "embedded NUL byte in FFI string" when `text` holds a NUL.
PyResult<void> validate_ffi_string(std::string_view text);

// `text` in quoted form: between double quotes, with backslash escapes.
std::string quoted(std::string_view text);

// The value stored under `key` in the dict's own storage (a subclass's __getitem__ or
// __missing__ is not consulted); empty when the key is missing.
PyResult<PyRef> dict_lookup(PyObject* dict, const char* key);

// A required text field: missing or None is WriteValidationError
// `write item missing required field "<key>"`; else the validated-string rule, whose
// refusal of a value that is not a str names the field as `<owner>["<key>"]` (as
// `field "<key>"` when `owner` is empty).
PyResult<std::string> dict_str_required(PyObject* dict, const char* key, std::string_view owner = {});
// An optional text field: missing or None is absent; else the validated-string rule.
PyResult<std::optional<std::string>> dict_str(PyObject* dict, const char* key);
// An optional instant in epoch seconds (signed 64-bit).
PyResult<std::optional<int64_t>> dict_epoch_seconds(PyObject* dict, const char* key);
// The mandatory provenance of a node or edge item (`item_kind` "node" or "edge").
PyResult<std::string> dict_source_id_required(PyObject* dict, const char* item_kind);

// The numeric fields of a rerank passage (already known to be a dict).
PyResult<uint64_t> dict_u64_required(PyObject* passage, const char* key);
PyResult<double> dict_f64_required(PyObject* passage, const char* key);

// Each element of a list through `translate(element, index)`, in list order. The caller
// has checked that the argument is a list; its length is read again before every element
// (a translation may run Python code that shortens it).
template <class T, class Translate>
PyResult<std::vector<T>> translate_list(PyObject* list, Translate&& translate) {
  std::vector<T> out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) break;
    auto value = translate(item.get(), static_cast<size_t>(i));
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

// Elements of list arguments, through translate_list.
struct RerankPassage {
  uint64_t id = 0;
  std::string body;
  double score = 0.0;
};
struct ExtractorDocument {
  std::string source_doc_id;
  std::string body;
};
struct ConsolidationAxis {
  std::string subject_logical_id;
  std::string relation;
};

PyResult<std::vector<RerankPassage>> translate_passages(PyObject* list);
PyResult<std::vector<std::string>> translate_command(PyObject* list);
PyResult<std::vector<ExtractorDocument>> translate_documents(PyObject* list);
PyResult<std::vector<ConsolidationAxis>> translate_axes(PyObject* list);

}  // namespace korvane::py
