#include "py/write_item_translation.h"

#include "py/conversions.h"

namespace korvane::py {

namespace {

std::unexpected<PendingError> write_validation(std::string message) {
  return pending(ExceptionClass::WriteValidationError, std::move(message));
}

// Reads one field into `target`, ending the item on the first failure.
#define KORVANE_READ(target, expression)                              \
  do {                                                                \
    auto read_value_ = (expression);                                  \
    if (!read_value_) return std::unexpected(std::move(read_value_.error())); \
    (target) = std::move(*read_value_);                               \
  } while (false)

PyResult<std::string> text_or_default(PyObject* dict, const char* key, const char* fallback) {
  auto value = dict_str(dict, key);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(fallback);
}

PyResult<PreparedWrite> translate_node(PyObject* node) {
  if (!PyDict_Check(node)) return write_validation("node write item must be a dict");
  NodeWrite write;
  KORVANE_READ(write.kind, dict_str_required(node, "kind"));
  KORVANE_READ(write.body, text_or_default(node, "body", "{}"));
  KORVANE_READ(write.source_id, dict_source_id_required(node, "node"));
  KORVANE_READ(write.logical_id, dict_str(node, "logical_id"));
  std::optional<std::string> state;
  KORVANE_READ(state, dict_str(node, "state"));
  if (state) {
    auto initial = initial_state_from_create_str(*state);
    if (!initial) {
      return write_validation("cannot create a node with state " + py::quoted(*state) +
                              ": only \"pending\" or \"active\" are creatable (deleted/purged require "
                              "transition/purge)");
    }
    write.state = *initial;
  }
  KORVANE_READ(write.reason, dict_str(node, "reason"));
  KORVANE_READ(write.valid_from, dict_epoch_seconds(node, "valid_from"));
  KORVANE_READ(write.valid_until, dict_epoch_seconds(node, "valid_until"));
  return write;
}

PyResult<PreparedWrite> translate_edge(PyObject* edge) {
  EdgeWrite write;
  KORVANE_READ(write.kind, dict_str_required(edge, "kind"));
  KORVANE_READ(write.from, dict_str_required(edge, "from"));
  KORVANE_READ(write.to, dict_str_required(edge, "to"));
  KORVANE_READ(write.source_id, dict_source_id_required(edge, "edge"));
  KORVANE_READ(write.logical_id, dict_str(edge, "logical_id"));
  KORVANE_READ(write.body, dict_str(edge, "body"));
  KORVANE_READ(write.t_valid, dict_epoch_seconds(edge, "t_valid"));
  KORVANE_READ(write.t_invalid, dict_epoch_seconds(edge, "t_invalid"));
  return write;
}

PyResult<PreparedWrite> translate_op_store(PyObject* record) {
  OpStoreWrite write;
  KORVANE_READ(write.collection, dict_str_required(record, "collection"));
  KORVANE_READ(write.record_key, dict_str_required(record, "record_key"));
  KORVANE_READ(write.schema_id, dict_str(record, "schema_id"));
  KORVANE_READ(write.payload, dict_str_required(record, "body"));
  return write;
}

PyResult<PreparedWrite> translate_admin_schema(PyObject* declaration) {
  AdminSchemaWrite write;
  KORVANE_READ(write.name, dict_str_required(declaration, "name"));
  KORVANE_READ(write.kind, dict_str_required(declaration, "kind"));
  KORVANE_READ(write.schema_json, dict_str_required(declaration, "schema_json"));
  KORVANE_READ(write.retention_json, text_or_default(declaration, "retention_json", "{}"));
  return write;
}

#undef KORVANE_READ

PyResult<PreparedWrite> translate_item(PyObject* item) {
  if (!PyDict_Check(item)) return write_validation("write item must be a dict");
  for (const char* key : {"edge", "op_store", "admin_schema", "node"}) {
    auto body = dict_lookup(item, key);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!*body) continue;
    const std::string_view kind = key;
    PyObject* value = body->get();
    if (kind == "node") return translate_node(value);
    if (!PyDict_Check(value)) {
      if (kind == "admin_schema") return pending(ExceptionClass::TypeError, "admin_schema write item must be a dict");
      return write_validation(std::string(kind) + " write item must be a dict");
    }
    if (kind == "edge") return translate_edge(value);
    if (kind == "op_store") return translate_op_store(value);
    return translate_admin_schema(value);
  }
  return translate_node(item);
}

}  // namespace

PyResult<std::vector<PreparedWrite>> translate_write_batch(PyObject* batch) {
  std::vector<PreparedWrite> items;
  items.reserve(static_cast<size_t>(PyList_Size(batch)));
  for (Py_ssize_t i = 0; i < PyList_Size(batch); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(batch, i));
    if (!item) break;
    auto prepared = translate_item(item.get());
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    items.push_back(std::move(*prepared));
  }
  return items;
}

}  // namespace korvane::py
