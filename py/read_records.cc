#include "py/read_records.h"

namespace korvane::py {

const RecordClass kPySoftFallback{"korvane._korvane.SoftFallback", nullptr, {"branch"}};

const RecordClass kPyIdSpace{
    "korvane._korvane.IdSpace",
    "The typed id-space carrier of SearchHit.id.\n\n"
    "space is the lowercase word \"logical\", \"content\" or \"passage\", mirroring the engine's id-space kind (a "
    "typed carrier, not a prefixed string); value is the bare id, its id-space prefix stripped.",
    {"space", "value"}};

const RecordClass kPySearchHit{"korvane._korvane.SearchHit",
                               nullptr,
                               {"id", "kind", "body", "score", "branch", "source_id", "ce_score"}};

const RecordClass kPyNodeRecord{"korvane._korvane.NodeRecord", nullptr, {"logical_id", "kind", "body", "write_cursor"}};

const RecordClass kPyOpStoreRow{
    "korvane._korvane.OpStoreRow",
    nullptr,
    {"id", "collection", "record_key", "op_kind", "payload", "schema_id", "write_cursor"}};

const RecordClass kPyBoundaryCrossing{"korvane._korvane.BoundaryCrossing",
                                      "The Python face of the engine's BoundaryCrossing.",
                                      {"node", "became_valid_at", "became_invalid_at"}};

namespace {

RecordValue text(std::string_view value) { return RecordValue(std::string(value)); }

RecordValue optional_text(const std::optional<std::string>& value) {
  return value ? RecordValue(*value) : RecordValue();
}

RecordValue optional_i64(std::optional<int64_t> value) { return value ? RecordValue(*value) : RecordValue(); }

RecordValue optional_f64(std::optional<double> value) { return value ? RecordValue(*value) : RecordValue(); }

// The record's strings move into the fields: no copy, and the engine's buffers are
// released with the Python object rather than all at once by the caller.
std::vector<RecordValue> node_fields(NodeRecord&& record) {
  std::vector<RecordValue> fields;
  fields.reserve(4);
  fields.emplace_back(std::move(record.logical_id));
  fields.emplace_back(std::move(record.kind));
  fields.emplace_back(std::move(record.body));
  fields.emplace_back(record.write_cursor);
  return fields;
}

std::vector<RecordValue> search_hit_fields(const SearchHit& hit) {
  return {NestedRecord{&kPyIdSpace, {text(id_space_name(hit.id_space)), text(hit.id)}},
          text(hit.kind),
          text(hit.body),
          RecordValue(hit.score),
          text(search_branch_word(hit.branch)),
          optional_text(hit.source_id),
          optional_f64(hit.ce_score)};
}

}  // namespace

RecordValue node_record_value(const NodeRecord& record) {
  return NestedRecord{&kPyNodeRecord, node_fields(NodeRecord(record))};
}

RecordValue search_hit_value(const SearchHit& hit) { return NestedRecord{&kPySearchHit, search_hit_fields(hit)}; }

RecordValue soft_fallback_value(const SoftFallback& fallback) {
  return NestedRecord{&kPySoftFallback, {text(search_branch_word(fallback.branch))}};
}

PyObject* node_record_to_py(NodeRecord&& record) { return make_record(kPyNodeRecord, node_fields(std::move(record))); }

PyObject* op_store_row_to_py(const OpStoreRow& row) {
  return make_record(kPyOpStoreRow, {RecordValue(row.id), text(row.collection), text(row.record_key),
                                     text(row.op_kind), text(row.payload), optional_text(row.schema_id),
                                     RecordValue(row.write_cursor)});
}

PyObject* boundary_crossing_to_py(const BoundaryCrossing& crossing) {
  return make_record(kPyBoundaryCrossing, {node_record_value(crossing.node), optional_i64(crossing.became_valid_at),
                                           optional_i64(crossing.became_invalid_at)});
}

PyObject* search_hit_to_py(const SearchHit& hit) { return make_record(kPySearchHit, search_hit_fields(hit)); }

PyObject* soft_fallback_to_py(const SoftFallback& fallback) {
  return make_record(kPySoftFallback, {text(search_branch_word(fallback.branch))});
}

}  // namespace korvane::py
