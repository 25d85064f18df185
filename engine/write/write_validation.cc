#include "engine/write/write_validation.h"

#include <vector>

#include "engine/write/source_id.h"

namespace korvane {

namespace {

constexpr int64_t kEarliestRenderableEpoch = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kLatestRenderableEpoch = 253402300799;    // 9999-12-31T23:59:59Z

bool bad_logical_id(const std::optional<std::string>& logical_id) {
  return logical_id && (logical_id->empty() || text::contains_record_separator(*logical_id));
}

Result<WriteItemClass> validate_node(const NodeWrite& node) {
  if (text::is_blank(node.kind) || text::is_blank(node.body)) return fail(ErrorCode::WriteValidationError);
  if (node.valid_from && node.valid_until && *node.valid_from >= *node.valid_until) {
    return fail(ErrorCode::WriteValidationError);
  }
  if (bad_logical_id(node.logical_id)) return fail(ErrorCode::WriteValidationError);
  return WriteItemClass::Node;
}

Result<WriteItemClass> validate_edge(const EdgeWrite& edge) {
  if (text::is_blank(edge.kind) || text::is_blank(edge.from) || text::is_blank(edge.to)) return fail(ErrorCode::WriteValidationError);
  if (text::contains_record_separator(edge.from) || text::contains_record_separator(edge.to)) {
    return fail(ErrorCode::WriteValidationError);
  }
  if (bad_logical_id(edge.logical_id)) return fail(ErrorCode::WriteValidationError);
  if (auto ok = reject_unrenderable_edge_epoch("t_valid", edge.t_valid); !ok) return std::unexpected(ok.error());
  if (auto ok = reject_unrenderable_edge_epoch("t_invalid", edge.t_invalid); !ok) return std::unexpected(ok.error());
  return WriteItemClass::Edge;
}

Result<WriteItemClass> validate_op_store(sql::Connection& writer, const OpStoreWrite& record) {
  if (text::is_blank(record.collection) || text::is_blank(record.record_key)) return fail(ErrorCode::WriteValidationError);
  // Prepared per record, outside the statement cache.
  auto stmt = writer.prepare("SELECT kind, schema_json FROM operational_collections WHERE name = ?1");
  if (!stmt || !stmt->bind_text(1, record.collection)) return fail(ErrorCode::OpStoreError);
  auto row = stmt->step();
  if (!row || !*row) return fail(ErrorCode::OpStoreError);
  const std::string kind = stmt->column_text(0);
  const std::string schema_json = stmt->column_text(1);

  if (record.schema_id) {
    if (*record.schema_id != record.collection) return fail(ErrorCode::SchemaValidationError);
    if (auto ok = validate_payload(schema_json, record.payload); !ok) return std::unexpected(ok.error());
  } else if (!parse_json(record.payload)) {
    return fail(ErrorCode::SchemaValidationError);
  }
  if (kind == "latest_state") return WriteItemClass::LatestState;
  if (kind == "append_only_log") return WriteItemClass::AppendOnlyLog;
  return fail(ErrorCode::OpStoreError);
}

Result<WriteItemClass> validate_admin_schema(const AdminSchemaWrite& declaration) {
  if (text::is_blank(declaration.name)) return fail(ErrorCode::SchemaValidationError);
  if (declaration.kind != "latest_state" && declaration.kind != "append_only_log") {
    return fail(ErrorCode::SchemaValidationError);
  }
  if (!parse_json(declaration.schema_json) || !parse_json(declaration.retention_json)) {
    return fail(ErrorCode::SchemaValidationError);
  }
  if (contains_external_ref(declaration.schema_json)) return fail(ErrorCode::SchemaValidationError);
  return WriteItemClass::AdminSchema;
}

}  // namespace

std::optional<nlohmann::json> parse_json(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Result<WriteItemClass> validate_write(sql::Connection& writer, const PreparedWrite& item) {
  struct Visit {
    sql::Connection& writer;
    Result<WriteItemClass> operator()(const NodeWrite& node) const { return validate_node(node); }
    Result<WriteItemClass> operator()(const EdgeWrite& edge) const { return validate_edge(edge); }
    Result<WriteItemClass> operator()(const OpStoreWrite& record) const { return validate_op_store(writer, record); }
    Result<WriteItemClass> operator()(const AdminSchemaWrite& declaration) const {
      return validate_admin_schema(declaration);
    }
  };
  return std::visit(Visit{writer}, item);
}

bool contains_external_ref(std::string_view schema_text) {
  auto value = parse_json(schema_text);
  return value && value_contains_external_ref(*value);
}

bool value_contains_external_ref(const nlohmann::json& value) {
  // Iterative: a deeply nested schema must not exhaust the stack.
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      for (auto it = current->begin(); it != current->end(); ++it) {
        if (it.key() == "$ref") {
          if (it.value().is_string()) {
            const auto& ref = it.value().get_ref<const std::string&>();
            if (ref.empty() || ref.front() != '#') return true;
          }
          continue;
        }
        pending.push_back(&it.value());
      }
    } else if (current->is_array()) {
      for (const auto& element : *current) pending.push_back(&element);
    }
  }
  return false;
}

Result<void> reject_unrenderable_edge_epoch(std::string_view field, std::optional<int64_t> value) {
  if (!value || (*value >= kEarliestRenderableEpoch && *value <= kLatestRenderableEpoch)) return {};
  std::string message = "edge field `";
  message.append(field);
  message.append("` = ");
  message.append(std::to_string(*value));
  message.append(
      " is outside the epoch-seconds range SQLite can render to ISO-8601 ([-62167219200, 253402300799], i.e. "
      "years 0000..=9999). REJECTED rather than stored: such an epoch renders to a silent NULL (or a nonsensical "
      "out-of-range instant) on the consolidation wire, and a NULL `t_invalid` reads as \"still valid\" — "
      "resurrecting an invalidated edge.");
  return fail(EngineError::invalid_argument(std::move(message)));
}

}  // namespace korvane
