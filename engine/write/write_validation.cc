/*
 * Checks each write item before the batch transaction and classifies it. Nodes and edges are
 * checked in memory; operational records are read against their collection's declaration and, with
 * a schema_id, its JSON Schema through the writer connection; schema declarations must name a
 * known kind, parse, hold no external $ref and compile. Every refusal becomes an EngineError with
 * a readable reason. validate_write dispatches on the variant alternative, and the stop check
 * reaches schema validation only; the JSON parsing, error wording and reference scanning helpers
 * are shared with the payload check.
 */
#include "engine/write/write_validation.h"

#include <span>
#include <vector>

#include "embedder-api/embedder_error.h"
#include "engine/write/source_id.h"
#include "platform/json_schema/json_schema.h"
#include "platform/text/utf8.h"

namespace korvane {

namespace {

// Inclusive bounds for reject_unrenderable_edge_epoch: a value equal to either end is accepted.
constexpr int64_t kEarliestRenderableEpoch = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kLatestRenderableEpoch = 253402300799;    // 9999-12-31T23:59:59Z

std::unexpected<EngineError> refuse(ErrorCode code, std::string reason) {
  return fail(EngineError::with_detail(code, std::move(reason)));
}
std::unexpected<EngineError> invalid_write(std::string reason) {
  return refuse(ErrorCode::WriteValidationError, std::move(reason));
}

std::string blank_field(std::string_view key) {
  return quote_escaped(key) + " is blank (empty or only white space)";
}

// Absent is accepted, present but empty is refused, and any U+001E is refused; a non-empty blank
// id such as " " passes this check.
std::optional<std::string> logical_id_refusal(const std::optional<std::string>& logical_id) {
  if (!logical_id) return std::nullopt;
  if (logical_id->empty()) return "\"logical_id\" is empty (leave it out for an item without one)";
  if (text::contains_record_separator(*logical_id)) {
    return "\"logical_id\" " + quote_escaped(*logical_id) + " holds the record separator U+001E, which no id may hold";
  }
  return std::nullopt;
}

Result<WriteItemClass> validate_node(const NodeWrite& node) {
  // Blank means empty or only white space; each check returns at once, so only the first failing
  // field is reported.
  if (text::is_blank(node.kind)) return invalid_write(blank_field("kind"));
  if (text::is_blank(node.body)) return invalid_write(blank_field("body"));
  // The window is checked only when both ends are given; equal ends are refused too, e.g. from 5
  // until 5.
  if (node.valid_from && node.valid_until && *node.valid_from >= *node.valid_until) {
    return invalid_write("\"valid_from\" (" + std::to_string(*node.valid_from) + ") is not before \"valid_until\" (" +
                         std::to_string(*node.valid_until) + "): the validity window would be empty");
  }
  if (auto refusal = logical_id_refusal(node.logical_id)) return invalid_write(std::move(*refusal));
  return WriteItemClass::Node;
}

Result<WriteItemClass> validate_edge(const EdgeWrite& edge) {
  using Field = std::pair<const char*, const std::string*>;
  // kind, from and to must all be non-blank; subspan(1) then skips kind, so only the two endpoint
  // ids are checked for the record separator.
  const Field fields[] = {{"kind", &edge.kind}, {"from", &edge.from}, {"to", &edge.to}};
  for (const auto& [key, value] : fields) {
    if (text::is_blank(*value)) return invalid_write(blank_field(key));
  }
  for (const auto& [key, value] : std::span(fields).subspan(1)) {
    if (text::contains_record_separator(*value)) {
      return invalid_write(quote_escaped(key) + " " + quote_escaped(*value) +
                           " holds the record separator U+001E, which no id may hold");
    }
  }
  if (auto refusal = logical_id_refusal(edge.logical_id)) return invalid_write(std::move(*refusal));
  // Either time may be absent; a present one outside the range fails through
  // EngineError::invalid_argument rather than invalid_write.
  if (auto ok = reject_unrenderable_edge_epoch("t_valid", edge.t_valid); !ok) return std::unexpected(ok.error());
  if (auto ok = reject_unrenderable_edge_epoch("t_invalid", edge.t_invalid); !ok) return std::unexpected(ok.error());
  return WriteItemClass::Edge;
}

Result<WriteItemClass> validate_op_store(sql::Connection& writer, const OpStoreWrite& record,
                                         const json_schema::StopCheck& stop) {
  if (text::is_blank(record.collection)) return invalid_write(blank_field("collection"));
  if (text::is_blank(record.record_key)) return invalid_write(blank_field("record_key"));
  // Prepared per record, outside the statement cache.
  auto stmt = writer.prepare("SELECT kind, schema_json FROM operational_collections WHERE name = ?1");
  // row starts as an error and ends as either the step result or the first failure, so prepare,
  // bind and step failures all become the single OpStoreError below.
  sql::SqlResult<bool> row = std::unexpected(sql::SqliteError{});
  if (!stmt) {
    row = std::unexpected(stmt.error());
  } else if (auto bound = stmt->bind_text(1, record.collection); !bound) {
    row = std::unexpected(bound.error());
  } else {
    row = stmt->step();
  }
  if (!row) {
    return refuse(ErrorCode::OpStoreError, "the collection's declaration could not be read: " + row.error().message);
  }
  // No row means the collection is not declared in the stored database; an admin_schema item in
  // the same batch is only stored by the commit, which follows validation, so records cannot rely
  // on it.
  if (!*row) {
    return refuse(ErrorCode::OpStoreError,
                  "no collection " + quote_escaped(record.collection) +
                      " is declared (a misspelt name? a collection is declared by an admin_schema item or "
                      "admin_configure, in a batch before its records)");
  }
  // Copied into strings while the statement still holds its row.
  const std::string kind = stmt->column_text(0);
  const std::string schema_json = stmt->column_text(1);

  // With a schema_id the payload is checked against the collection's schema, which the id must
  // name; without one the payload need only be valid JSON.
  if (record.schema_id) {
    if (*record.schema_id != record.collection) {
      return refuse(ErrorCode::SchemaValidationError, "\"schema_id\" " + quote_escaped(*record.schema_id) +
                                                          " must name the record's own collection " +
                                                          quote_escaped(record.collection));
    }
    if (auto ok = validate_payload(schema_json, record.payload, stop); !ok) return std::unexpected(ok.error());
  } else if (!parse_json(record.payload)) {
    return refuse(ErrorCode::SchemaValidationError, "\"body\" is not valid JSON (" + json_error(record.payload) + ")");
  }
  // The stored kind picks the class; any other word, which validate_admin_schema refuses on input,
  // is refused here as well.
  if (kind == "latest_state") return WriteItemClass::LatestState;
  if (kind == "append_only_log") return WriteItemClass::AppendOnlyLog;
  return refuse(ErrorCode::OpStoreError, "the collection is declared with the unknown kind " + quote_escaped(kind));
}

Result<WriteItemClass> validate_admin_schema(const AdminSchemaWrite& declaration) {
  const auto invalid = [](std::string reason) { return refuse(ErrorCode::SchemaValidationError, std::move(reason)); };
  if (text::is_blank(declaration.name)) return invalid(blank_field("name"));
  // Only the two exact words are accepted, case included.
  if (declaration.kind != "latest_state" && declaration.kind != "append_only_log") {
    return invalid("\"kind\" " + quote_escaped(declaration.kind) +
                   " must be \"latest_state\" or \"append_only_log\"");
  }
  // Not const: the compiler takes the document over (a copy recurses once per level).
  auto schema = parse_json(declaration.schema_json);
  if (!schema) return invalid("\"schema_json\" is not valid JSON (" + json_error(declaration.schema_json) + ")");
  // retention_json is only checked to parse; its content is not inspected here.
  if (!parse_json(declaration.retention_json)) {
    return invalid("\"retention_json\" is not valid JSON (" + json_error(declaration.retention_json) + ")");
  }
  // Checked before compiling, so a schema with an external reference gets this message rather than
  // a compile error.
  if (auto ref = first_external_ref(*schema)) {
    return invalid("\"schema_json\" refers to another document (\"$ref\": " + quote_escaped(*ref) +
                   "); only references within the schema itself (\"#...\") are allowed");
  }
  // Records are checked against the schema: one that cannot be compiled would refuse every
  // record written with a schema_id.
  if (auto compiled = json_schema::compile(std::move(*schema)); !compiled) {
    return invalid("\"schema_json\" is not a JSON Schema records can be checked against: " +
                   describe_schema_error(compiled.error()));
  }
  return WriteItemClass::AdminSchema;
}

}  // namespace

std::optional<nlohmann::json> parse_json(std::string_view text) {
  // Parsing without exceptions yields a discarded value on error, so malformed text gives nothing
  // instead of throwing.
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string json_error(std::string_view text) {
  try {
    // Parses again with exceptions on, only to obtain the library's message; text that parses
    // falls through to the generic wording.
    const nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end());
    (void)parsed;
  } catch (const nlohmann::json::exception& error) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string_view what = error.what();
    // The bracketed exception id is removed up to and including "] "; a message without that shape
    // keeps its full text.
    if (const size_t end = what.find("] "); what.starts_with("[json.exception.") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    // Made valid UTF-8 and cut to 200 by text::shortened before it enters an error message.
    return text::shortened(text::sanitize_utf8(what), 200);
  } catch (...) {
  }
  return "it does not parse";
}

std::string describe_schema_error(const json_schema::CompileError& error) {
  // An empty location or message falls back to fixed words, so the reason is never bare.
  const std::string where = error.schema_location.empty() ? "at the top level" : "at " + error.schema_location;
  return where + ": " + (error.message.empty() ? "the schema cannot be compiled" : error.message);
}

std::string describe_schema_errors(const std::vector<json_schema::ValidationError>& errors) {
  if (errors.empty()) return "it does not match the schema";
  const json_schema::ValidationError& first = errors.front();
  // Only the first error is spelt out; the rest are counted.
  std::string text = (first.instance_location.empty() ? "at the top level" : "at " + first.instance_location) + ": " +
                     first.message + " (schema keyword " +
                     (first.schema_location.empty() ? std::string("at the top level") : first.schema_location) + ")";
  if (errors.size() > 1) {
    const size_t more = errors.size() - 1;
    // Three errors give "; and 2 other errors"; a list at kMaxReportedErrors adds " or more",
    // since the total may be larger.
    text += "; and " + std::to_string(more) + (errors.size() >= json_schema::kMaxReportedErrors ? " or more" : "") +
            (more == 1 ? " other error" : " other errors");
  }
  return text;
}

std::string describe_write_item(const PreparedWrite& item) {
  struct Describe {
    // Names an item by its logical id when it has one, e.g. node "a", otherwise by its kind alone.
    static std::string with_id(const char* kind, const std::optional<std::string>& logical_id) {
      return logical_id ? std::string(kind) + " " + quote_escaped(*logical_id) : std::string(kind);
    }
    std::string operator()(const NodeWrite& node) const { return with_id("node", node.logical_id); }
    std::string operator()(const EdgeWrite& edge) const { return with_id("edge", edge.logical_id); }
    std::string operator()(const OpStoreWrite& record) const {
      return "op_store record " + quote_escaped(record.record_key) + " of collection " +
             quote_escaped(record.collection);
    }
    std::string operator()(const AdminSchemaWrite& declaration) const {
      return "admin_schema " + quote_escaped(declaration.name);
    }
  };
  return std::visit(Describe{}, item);
}

Result<WriteItemClass> validate_write(sql::Connection& writer, const PreparedWrite& item,
                                      const json_schema::StopCheck& stop) {
  // The visitor carries the writer and stop check because only operational records read the
  // database or run a schema.
  struct Visit {
    sql::Connection& writer;
    const json_schema::StopCheck& stop;
    Result<WriteItemClass> operator()(const NodeWrite& node) const { return validate_node(node); }
    Result<WriteItemClass> operator()(const EdgeWrite& edge) const { return validate_edge(edge); }
    Result<WriteItemClass> operator()(const OpStoreWrite& record) const {
      return validate_op_store(writer, record, stop);
    }
    Result<WriteItemClass> operator()(const AdminSchemaWrite& declaration) const {
      return validate_admin_schema(declaration);
    }
  };
  return std::visit(Visit{writer, stop}, item);
}

// Text that does not parse counts as holding no external reference.
bool contains_external_ref(std::string_view schema_text) {
  auto value = parse_json(schema_text);
  return value && value_contains_external_ref(*value);
}

bool value_contains_external_ref(const nlohmann::json& value) { return first_external_ref(value).has_value(); }

std::optional<std::string> first_external_ref(const nlohmann::json& value) {
  // Iterative: a deeply nested schema must not exhaust the stack. Depth first, in key order.
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      std::vector<const nlohmann::json*> children;
      for (auto it = current->begin(); it != current->end(); ++it) {
        // A $ref member is never descended into; a non-string $ref is ignored, not reported.
        if (it.key() == "$ref") {
          if (it.value().is_string()) {
            const auto& ref = it.value().get_ref<const std::string&>();
            if (ref.empty() || ref.front() != '#') return ref;
          }
          continue;
        }
        children.push_back(&it.value());
      }
      pending.insert(pending.end(), children.rbegin(), children.rend());
    } else if (current->is_array()) {
      // Array items are pushed back to front so the first item is visited first.
      for (auto it = current->rbegin(); it != current->rend(); ++it) pending.push_back(&*it);
    }
  }
  return std::nullopt;
}

Result<void> reject_unrenderable_edge_epoch(std::string_view field, std::optional<int64_t> value) {
  // Absent values pass; both ends are inclusive, so 253402300799 passes and 253402300800 fails.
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
