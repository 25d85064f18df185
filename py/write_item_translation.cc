/*
 * Turns a write batch, a Python list of dicts, into the engine's prepared writes, in list order,
 * stopping at the first refusal. For each item, translate_item picks the kind from the first of
 * "edge", "op_store", "admin_schema" and "node" it finds, or reads the whole dict as a flat node.
 * It then hands an ItemReader to that kind's translator. The reader first checks each field's type
 * and NUL characters, naming the item by its batch place and kind, and only then applies the
 * shared conversion rules. Unknown keys are checked after every field has been read.
 */
#include "py/write_item_translation.h"

#include <initializer_list>
#include <string_view>

#include "py/argument_binder.h"
#include "py/conversions.h"

namespace korvane::py {

namespace {

// Every refusal made in this file is a WriteValidationError, except a non-dict admin_schema body,
// which is a TypeError.
std::unexpected<PendingError> write_validation(std::string message) {
  return pending(ExceptionClass::WriteValidationError, std::move(message));
}

using Keys = std::initializer_list<const char*>;

// These key lists are what refuse_unknown_keys accepts, and their order is the order in which the
// refusal hint lists them.
constexpr Keys kNodeKeys = {"kind", "body", "source_id", "logical_id", "state", "reason", "valid_from", "valid_until"};
constexpr Keys kEdgeKeys = {"kind", "from", "to", "source_id", "logical_id", "body", "t_valid", "t_invalid"};
constexpr Keys kOpStoreKeys = {"collection", "record_key", "schema_id", "body"};
constexpr Keys kAdminSchemaKeys = {"name", "kind", "schema_json", "retention_json"};

// Reads the fields of one item's dict. Its own refusals name the item by its place in
// the batch and its kind ("batch[2] (node): ..."); the shared field rules keep theirs.
class ItemReader {
 public:
  // The prefix is built once, so index 2 and kind "node" give "batch[2] (node): ". kind_ is only a
  // view, so the kind text must outlive the reader; every caller here passes a literal.
  ItemReader(Py_ssize_t index, std::string_view kind, PyObject* dict) : kind_(kind), dict_(dict) {
    prefix_ = "batch[" + std::to_string(index) + "] (" + std::string(kind) + "): ";
  }

  // must_be_str runs first so that a wrong type is refused with the item's prefix, not by the
  // shared rule's plainer message.
  PyResult<std::string> required(const char* key) {
    if (auto ok = must_be_str(key); !ok) return std::unexpected(std::move(ok.error()));
    return dict_str_required(dict_, key);
  }
  PyResult<std::optional<std::string>> optional(const char* key) {
    if (auto ok = must_be_str(key); !ok) return std::unexpected(std::move(ok.error()));
    return dict_str(dict_, key);
  }
  // The fallback applies whenever optional() yields no value; node bodies and retention_json use
  // "{}" this way.
  PyResult<std::string> optional_or(const char* key, const char* fallback) {
    auto value = optional(key);
    if (!value) return std::unexpected(std::move(value.error()));
    return value->value_or(fallback);
  }
  PyResult<std::string> source_id() {
    if (auto ok = must_be_str("source_id"); !ok) return std::unexpected(std::move(ok.error()));
    // The temporary kind string lives until the end of this full expression, which covers the
    // whole call.
    return dict_source_id_required(dict_, std::string(kind_).c_str());
  }
  PyResult<std::optional<int64_t>> epoch(const char* key) { return dict_epoch_seconds(dict_, key); }

  // Every key of the dict must be one of `known`.
  PyResult<void> refuse_unknown_keys(Keys known) {
    std::string listed;
    // For example, kOpStoreKeys produces the hint "; a op_store takes collection, record_key,
    // schema_id, body".
    for (const char* key : known) listed += (listed.empty() ? "" : ", ") + std::string(key);
    return refuse_keys_outside(dict_, known, "; a " + std::string(kind_) + " takes " + listed);
  }
  // The item around a nested body holds nothing but the key that names its kind.
  PyResult<void> refuse_keys_beside(PyObject* item, const char* kind_key) {
    // Only the kind key may sit beside a nested body, so {"edge": {...}, "x": 1} is refused with
    // unknown field "x" beside "edge".
    return refuse_keys_outside(item, {kind_key},
                               " beside " + quoted(kind_key) + "; an item is one node, edge, op_store or admin_schema");
  }

 private:
  // A value that is present, not None and not a str, or a str holding a NUL character, is
  // refused by name here, so the message says which field of which item; any other str
  // goes on to the shared rules.
  PyResult<void> must_be_str(const char* key) {
    auto value = dict_lookup(dict_, key);
    if (!value) return std::unexpected(std::move(value.error()));
    PyObject* object = value->get();
    // An absent or None value passes here; whether the field is required is decided by the shared
    // rules that run afterwards.
    if (object == nullptr || object == Py_None) return {};
    if (PyUnicode_Check(object)) return refuse_nul(key, object);
    const std::string needs = std::string_view(key) == "body" ? "a JSON string (a str, e.g. json.dumps(...))" : "a str";
    return write_validation(prefix_ + "field " + quoted(key) + " must be " + needs + ", not " + type_name_of(object));
  }

  // The NUL check's refusal, followed by the item, the field and where the NUL stands. A
  // str that is not UTF-8 is left to the shared rules.
  PyResult<void> refuse_nul(const char* key, PyObject* text) {
    Py_ssize_t size = 0;
    // PyUnicode_AsUTF8AndSize fails on text that cannot become UTF-8, such as lone surrogates. Its
    // error is cleared so the shared rule can report it.
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
      PyErr_Clear();
      return {};
    }
    // The offset is in UTF-8 bytes, not characters; for "é\0" it is 2.
    const size_t at = std::string_view(data, static_cast<size_t>(size)).find('\0');
    if (at == std::string_view::npos) return {};
    return write_validation(std::string(kEmbeddedNulMessage) + ": " + prefix_ + "field " + quoted(key) +
                            " holds a NUL character (at byte " + std::to_string(at) +
                            " of its UTF-8 text), which no stored text may hold");
  }

  PyResult<void> refuse_keys_outside(PyObject* dict, Keys known, const std::string& hint) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Only the first unknown key in dict iteration order is reported. A key that is not a str is
    // always unknown.
    while (PyDict_Next(dict, &position, &key, &value)) {
      if (PyUnicode_Check(key) && is_one_of(key, known)) continue;
      return write_validation(prefix_ + "unknown field " + shown_key(key) + hint);
    }
    return {};
  }

  static bool is_one_of(PyObject* key, Keys known) {
    for (const char* name : known) {
      if (PyUnicode_CompareWithASCIIString(key, name) == 0) return true;
    }
    return false;
  }

  // Shows a str key quoted, otherwise its repr, and if repr also fails, only its type name. Each
  // failure's error is cleared so nothing stays set.
  static std::string shown_key(PyObject* key) {
    if (PyUnicode_Check(key)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(key, &size);
      if (data != nullptr) return quoted(std::string_view(data, static_cast<size_t>(size)));
    }
    PyErr_Clear();
    PyRef repr = PyRef::steal(PyObject_Repr(key));
    const char* text = repr ? PyUnicode_AsUTF8AndSize(repr.get(), nullptr) : nullptr;
    if (text == nullptr) {
      PyErr_Clear();
      return "of type " + type_name_of(key);
    }
    return text;
  }

  std::string_view kind_;
  PyObject* dict_;
  std::string prefix_;
};

// Reads one field into `target`, ending the item on the first failure.
#define KORVANE_READ(target, expression)                                      \
  do {                                                                        \
    auto read_value_ = (expression);                                          \
    if (!read_value_) return std::unexpected(std::move(read_value_.error())); \
    (target) = std::move(*read_value_);                                       \
  } while (false)

#define KORVANE_CHECK(expression)                                 \
  do {                                                            \
    auto check_ = (expression);                                   \
    if (!check_) return std::unexpected(std::move(check_.error())); \
  } while (false)

// Shared by flat nodes and nested "node" bodies. It does its own dict check and reader, because
// the nested path hands it the raw body.
PyResult<PreparedWrite> translate_node(Py_ssize_t index, PyObject* node) {
  if (!PyDict_Check(node)) return write_validation("node write item must be a dict");
  ItemReader read(index, "node", node);
  NodeWrite write;
  KORVANE_READ(write.kind, read.required("kind"));
  KORVANE_READ(write.body, read.optional_or("body", "{}"));
  KORVANE_READ(write.source_id, read.source_id());
  KORVANE_READ(write.logical_id, read.optional("logical_id"));
  std::optional<std::string> state;
  KORVANE_READ(state, read.optional("state"));
  // Only pending or active can be created; any other state string is refused here, before reason
  // and times are read.
  if (state) {
    auto initial = initial_state_from_create_str(*state);
    if (!initial) {
      return write_validation("cannot create a node with state " + py::quoted(*state) +
                              ": only \"pending\" or \"active\" are creatable (deleted/purged require "
                              "transition/purge)");
    }
    write.state = *initial;
  }
  KORVANE_READ(write.reason, read.optional("reason"));
  KORVANE_READ(write.valid_from, read.epoch("valid_from"));
  KORVANE_READ(write.valid_until, read.epoch("valid_until"));
  // Unknown keys come last, so a bad value in a known field is reported before any stray key.
  KORVANE_CHECK(read.refuse_unknown_keys(kNodeKeys));
  return write;
}

PyResult<PreparedWrite> translate_edge(ItemReader& read) {
  EdgeWrite write;
  KORVANE_READ(write.kind, read.required("kind"));
  KORVANE_READ(write.from, read.required("from"));
  KORVANE_READ(write.to, read.required("to"));
  KORVANE_READ(write.source_id, read.source_id());
  KORVANE_READ(write.logical_id, read.optional("logical_id"));
  // Unlike a node's body, an edge body has no "{}" fallback and may stay empty.
  KORVANE_READ(write.body, read.optional("body"));
  KORVANE_READ(write.t_valid, read.epoch("t_valid"));
  KORVANE_READ(write.t_invalid, read.epoch("t_invalid"));
  KORVANE_CHECK(read.refuse_unknown_keys(kEdgeKeys));
  return write;
}

PyResult<PreparedWrite> translate_op_store(ItemReader& read) {
  OpStoreWrite write;
  KORVANE_READ(write.collection, read.required("collection"));
  KORVANE_READ(write.record_key, read.required("record_key"));
  KORVANE_READ(write.schema_id, read.optional("schema_id"));
  // The op_store payload comes from the required "body" key.
  KORVANE_READ(write.payload, read.required("body"));
  KORVANE_CHECK(read.refuse_unknown_keys(kOpStoreKeys));
  return write;
}

PyResult<PreparedWrite> translate_admin_schema(ItemReader& read) {
  AdminSchemaWrite write;
  KORVANE_READ(write.name, read.required("name"));
  KORVANE_READ(write.kind, read.required("kind"));
  KORVANE_READ(write.schema_json, read.required("schema_json"));
  KORVANE_READ(write.retention_json, read.optional_or("retention_json", "{}"));
  KORVANE_CHECK(read.refuse_unknown_keys(kAdminSchemaKeys));
  return write;
}

// A nested item: the body under `key`, read by `translate`, then the item itself checked
// for keys beside `key`.
template <class Translate>
PyResult<PreparedWrite> translate_nested(Py_ssize_t index, PyObject* item, const char* key, PyObject* body,
                                         Translate&& translate) {
  // The kind key doubles as the reader's kind, so refusals read "batch[i] (edge): ...". The body
  // is translated first, and only then is the outer item checked for extra keys.
  ItemReader read(index, key, body);
  auto prepared = translate(read);
  if (!prepared) return prepared;
  KORVANE_CHECK(read.refuse_keys_beside(item, key));
  return prepared;
}

#undef KORVANE_CHECK
#undef KORVANE_READ

PyResult<PreparedWrite> translate_item(Py_ssize_t index, PyObject* item) {
  if (!PyDict_Check(item)) return write_validation("write item must be a dict");
  // The order settles items that hold several kind keys. {"edge": ..., "node": ...} is read as an
  // edge, and "node" is then refused as a field beside "edge".
  for (const char* key : {"edge", "op_store", "admin_schema", "node"}) {
    auto body = dict_lookup(item, key);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!*body) continue;
    const std::string_view kind = key;
    PyObject* value = body->get();
    if (kind == "node") {
      // The reader is ignored here, because translate_node builds its own from the index and the
      // value.
      return translate_nested(index, item, key, value, [&](ItemReader&) { return translate_node(index, value); });
    }
    if (!PyDict_Check(value)) {
      if (kind == "admin_schema") return pending(ExceptionClass::TypeError, "admin_schema write item must be a dict");
      return write_validation(std::string(kind) + " write item must be a dict");
    }
    if (kind == "edge") return translate_nested(index, item, key, value, translate_edge);
    if (kind == "op_store") return translate_nested(index, item, key, value, translate_op_store);
    return translate_nested(index, item, key, value, translate_admin_schema);
  }
  // None of the kind keys is present, so the whole item is read as a flat node and checked against
  // kNodeKeys.
  return translate_node(index, item);
}

}  // namespace

// Each loop pass reads the list size again, and a null element ends the loop early. Any refusal
// drops every write prepared so far.
PyResult<std::vector<PreparedWrite>> translate_write_batch(PyObject* batch) {
  std::vector<PreparedWrite> items;
  items.reserve(static_cast<size_t>(PyList_Size(batch)));
  for (Py_ssize_t i = 0; i < PyList_Size(batch); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(batch, i));
    if (!item) break;
    auto prepared = translate_item(i, item.get());
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    items.push_back(std::move(*prepared));
  }
  return items;
}

}  // namespace korvane::py
