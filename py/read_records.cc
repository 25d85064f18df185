/*
 * Defines the Python record classes that read and search results come back as, and the converters
 * that fill them from engine structs. Each converter builds a vector of RecordValue in the order
 * its RecordClass lists its fields. It then either makes a standalone object with make_record or
 * wraps the values as a NestedRecord so an enclosing record can hold it, as BoundaryCrossing does
 * with its node and SearchHit with its IdSpace. Optional engine fields become an empty
 * RecordValue, which the field docs describe as None.
 */
#include "py/read_records.h"

namespace korvane::py {

const RecordClass kPySoftFallback{
    "korvane._korvane.SoftFallback",
    "A note that one arm of a search answered degraded: SearchResult.soft_fallback.\n"
    "\n"
    "Set when the vector arm ran, found nothing, and a row matching the query's words\n"
    "still waits for its embedding: the full-text arm answered alone. Engine.drain\n"
    "waits for the embedding; search again afterwards.",
    {{"branch", "A str: the degraded arm, \"vector\" (the only one reported); the words are\n"
                "those of SearchHit.branch."}}};

// The two fields match the nested values search_hit_fields builds: the id-space word first, then
// the bare id.
const RecordClass kPyIdSpace{
    "korvane._korvane.IdSpace",
    "The typed id-space carrier of SearchHit.id.\n\n"
    "space is the lowercase word \"logical\", \"content\" or \"passage\", mirroring the engine's id-space kind (a "
    "typed carrier, not a prefixed string); value is the bare id, its id-space prefix stripped.",
    {{"space", "A str: \"logical\" for a row written with a logical_id, \"content\" for one\n"
               "without (identified by its body's SHA-256), \"passage\" for a rerank passage."},
     {"value", "A str, the bare id: the logical id, or the 64 lowercase hexadecimal digits of\n"
               "the body's SHA-256 for a content id (no \"l:\" or \"h:\" prefix)."}}};

// Seven fields, filled by position by search_hit_fields, with the nested IdSpace first.
const RecordClass kPySearchHit{
    "korvane._korvane.SearchHit",
    "One hit of a search: an item of SearchResult.results (Engine.search,\n"
    "search_text_only, search_projected_text) and of SearchExpandResult.search_hits.\n"
    "\n"
    "A hit is a distinct body: rows that share one body merge into one hit.",
    {{"id", "An IdSpace: the hit's typed id (its logical id, or the content id of its body)."},
     {"kind", "A str: the node's kind, or the edge's kind for a hit found in an edge body\n"
              "(\"edge_fact\" for an edge found by the vector arm)."},
     {"body", "A str: the body of the row, as written."},
     {"score", "A float: the fused score (higher ranks first), or the blended score after a\n"
               "rerank."},
     {"branch", "A str: the arm that found the hit, \"vector\", \"text\" (a node body),\n"
                "\"text_edge\" (an edge body) or \"graph_arm\" (reached over edges)."},
     {"source_id", "A str or None: the source_id the row was written with (for a graph-arm hit,\n"
                   "that of the edge walked to it)."},
     {"ce_score", "A float or None: the cross-encoder's probability, for a hit inside the\n"
                  "reranked pool; None otherwise."}}};

// The four fields are filled by node_fields in this order, so a new field needs a matching
// emplace_back there.
const RecordClass kPyNodeRecord{
    "korvane._korvane.NodeRecord",
    "One node as a read returns it: from read_get, read_get_many, read_list,\n"
    "read_list_filter and graph_neighbors, and inside BoundaryCrossing and\n"
    "ExpandedNode. Its version is the one the read's view sees (the current one by\n"
    "default).",
    {{"logical_id", "A str: the node's logical id."},
     {"kind", "A str: the node's kind."},
     {"body", "A str: the node's body as written (JSON text by convention)."},
     {"write_cursor", "An int: the write cursor of this version (increasing with every row written)."}}};

// The seven values passed by op_store_row_to_py follow this field order.
const RecordClass kPyOpStoreRow{
    "korvane._korvane.OpStoreRow",
    "One record of an operational collection, as read_collection and read_mutations\n"
    "return it, oldest first.",
    {{"id", "An int: the record's place in the log, increasing; pass the last one seen as\n"
            "after_id to read the next page."},
     {"collection", "A str: the collection's name."},
     {"record_key", "A str: the record's key, as written."},
     {"op_kind", "A str: what the record did; \"append\"."},
     {"payload", "A str: the record's body (JSON text), as written."},
     {"schema_id", "A str or None: the collection whose JSON Schema the payload was checked\n"
                   "against, None when it was written without one."},
     {"write_cursor", "An int: the write cursor the record was written under."}}};

// Its node field is a nested NodeRecord built from a copy, because the crossing arrives as a const
// reference.
const RecordClass kPyBoundaryCrossing{
    "korvane._korvane.BoundaryCrossing",
    "The Python face of the engine's BoundaryCrossing: a node whose validity window\n"
    "opened or closed in a span of time, as crossed_boundary_since returns it.",
    {{"node", "A NodeRecord: the node that crossed."},
     {"became_valid_at", "An int or None: the epoch second its window opened (its valid_from), when\n"
                         "that lies in the span."},
     {"became_invalid_at", "An int or None: the epoch second its window closed (its valid_until), when\n"
                           "that lies in the span."}}};

namespace {

// Copies the view into an owned string, so the RecordValue does not depend on how long the engine
// struct lives.
RecordValue text(std::string_view value) { return RecordValue(std::string(value)); }

// An absent string becomes the default RecordValue, the empty value used for None fields; the two
// numeric helpers below follow the same rule.
RecordValue optional_text(const std::optional<std::string>& value) {
  return value ? RecordValue(*value) : RecordValue();
}

RecordValue optional_i64(std::optional<int64_t> value) { return value ? RecordValue(*value) : RecordValue(); }

RecordValue optional_f64(std::optional<double> value) { return value ? RecordValue(*value) : RecordValue(); }

// The record's strings move into the fields: no copy, and the engine's buffers are
// released with the Python object rather than all at once by the caller.
std::vector<RecordValue> node_fields(NodeRecord&& record) {
  std::vector<RecordValue> fields;
  // Reserving the four slots avoids reallocation while the strings are moved in.
  fields.reserve(4);
  fields.emplace_back(std::move(record.logical_id));
  fields.emplace_back(std::move(record.kind));
  fields.emplace_back(std::move(record.body));
  fields.emplace_back(record.write_cursor);
  return fields;
}

// Takes the hit by const reference, so its strings are copied; the id is split into the id-space
// word and the bare id for the nested IdSpace.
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
  // The const record is copied first so node_fields can move out of the copy rather than out of
  // the caller's record.
  return NestedRecord{&kPyNodeRecord, node_fields(NodeRecord(record))};
}

RecordValue search_hit_value(const SearchHit& hit) { return NestedRecord{&kPySearchHit, search_hit_fields(hit)}; }

// Holds only the branch word; search_branch_word turns the engine's branch into the same words
// SearchHit.branch uses.
RecordValue soft_fallback_value(const SoftFallback& fallback) {
  return NestedRecord{&kPySoftFallback, {text(search_branch_word(fallback.branch))}};
}

// Moves the caller's record straight into the fields with no copy, unlike node_record_value.
PyObject* node_record_to_py(NodeRecord&& record) { return make_record(kPyNodeRecord, node_fields(std::move(record))); }

PyObject* op_store_row_to_py(const OpStoreRow& row) {
  return make_record(kPyOpStoreRow, {RecordValue(row.id), text(row.collection), text(row.record_key),
                                     text(row.op_kind), text(row.payload), optional_text(row.schema_id),
                                     RecordValue(row.write_cursor)});
}

// became_valid_at and became_invalid_at are each None when the engine left them unset.
PyObject* boundary_crossing_to_py(const BoundaryCrossing& crossing) {
  return make_record(kPyBoundaryCrossing, {node_record_value(crossing.node), optional_i64(crossing.became_valid_at),
                                           optional_i64(crossing.became_invalid_at)});
}

// Standalone counterpart of search_hit_value, sharing search_hit_fields.
PyObject* search_hit_to_py(const SearchHit& hit) { return make_record(kPySearchHit, search_hit_fields(hit)); }

// Standalone counterpart of soft_fallback_value: the same single field, built as its own object.
PyObject* soft_fallback_to_py(const SoftFallback& fallback) {
  return make_record(kPySoftFallback, {text(search_branch_word(fallback.branch))});
}

}  // namespace korvane::py
