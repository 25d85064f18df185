/*
 * Keeps the pending-redaction records in operational_mutations: enqueue_pending_redaction stores
 * one JSON payload built by pending_redaction_payload, read_pending_redactions returns every
 * record with its ids parsed back, and discharge_pending_redactions deletes handled records by id.
 * The writer and the parser share the payload shape, so a change to one needs the same change in
 * the other.
 */
#include "engine/erasure/erasure_obligations.h"

#include <nlohmann/json.hpp>

namespace korvane {

std::string pending_redaction_payload(std::string_view verb, const std::vector<std::string>& ids) {
  nlohmann::json payload = nlohmann::json::object();
  payload["erased_stable_ids"] = ids;
  payload["verb"] = std::string(verb);
  return payload.dump();
}

std::vector<std::string> parse_pending_redaction_payload(std::string_view payload) {
  // With exceptions off, malformed text parses to a discarded value, which the object check below
  // turns into no ids.
  auto value = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return {};
  auto member = value.find("erased_stable_ids");
  if (member == value.end() || !member->is_array()) return {};
  std::vector<std::string> ids;
  for (const auto& element : *member) {
    // One non-string element drops every id, not only itself: ["a", 1] reads as no ids.
    if (!element.is_string()) return {};
    ids.push_back(element.get<std::string>());
  }
  return ids;
}

sql::SqlResult<void> enqueue_pending_redaction(sql::Connection& conn, std::string_view verb,
                                               const std::vector<std::string>& ids, int64_t cursor) {
  // An empty list writes no record, so the cursor goes unused.
  if (ids.empty()) return {};
  auto inserted = conn.execute(
      "INSERT INTO operational_mutations(collection_name, record_key, op_kind, payload_json, schema_id, "
      "write_cursor) VALUES(?1, ?2, 'append', ?3, NULL, ?4)",
      kPendingRedactionCollection, verb, pending_redaction_payload(verb, ids), cursor);
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

sql::SqlResult<std::vector<PendingRedaction>> read_pending_redactions(sql::Connection& conn) {
  auto stmt = conn.prepare_cached(
      "SELECT id, payload_json FROM operational_mutations WHERE collection_name = ?1 ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, kPendingRedactionCollection); !ok) return std::unexpected(ok.error());
  std::vector<PendingRedaction> records;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    records.push_back(PendingRedaction{stmt->column_int64(0),
                                       parse_pending_redaction_payload(stmt->column_optional_text(1).value_or(""))});
  }
  return records;
}

sql::SqlResult<void> discharge_pending_redactions(sql::Connection& conn,
                                                  const std::vector<PendingRedaction>& records) {
  auto stmt = conn.prepare_cached("DELETE FROM operational_mutations WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  for (const PendingRedaction& record : records) {
    if (auto ok = stmt->bind_int64(1, record.id); !ok) return ok;
    auto done = stmt->execute();
    if (!done) return std::unexpected(done.error());
    // The reset lets the cached statement be bound to the next id; an id that is already gone
    // deletes nothing and is not a failure.
    if (auto ok = stmt->reset(); !ok) return ok;
  }
  return {};
}

}  // namespace korvane
