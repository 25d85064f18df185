// Redaction obligations: one "erasure_pending_redaction" record per erasure that removed
// rows with stable ids while the database remembered a telemetry file (telemetry enabled
// in this session or an earlier one), kept in operational_mutations until a completion
// run has redacted the ids from every remembered telemetry file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

inline constexpr std::string_view kPendingRedactionCollection = "erasure_pending_redaction";
inline constexpr std::string_view kEraseSourceAuditCollection = "excise_source_audit";

struct PendingRedaction {
  int64_t id = 0;
  std::vector<std::string> erased_stable_ids;
};

// {"erased_stable_ids":[...],"verb":"..."}, compact.
std::string pending_redaction_payload(std::string_view verb, const std::vector<std::string>& ids);

// The ids of a stored payload; a payload that is not an object with an array of strings
// under "erased_stable_ids" reads as no ids.
std::vector<std::string> parse_pending_redaction_payload(std::string_view payload);

// Writes the record inside the caller's transaction; nothing when `ids` is empty.
sql::SqlResult<void> enqueue_pending_redaction(sql::Connection& conn, std::string_view verb,
                                               const std::vector<std::string>& ids, int64_t cursor);

// Every record, in id order.
sql::SqlResult<std::vector<PendingRedaction>> read_pending_redactions(sql::Connection& conn);

// Deletes the records, each by itself (no transaction of its own); the first failure
// stops it, deletions already done stay.
sql::SqlResult<void> discharge_pending_redactions(sql::Connection& conn, const std::vector<PendingRedaction>& records);

}  // namespace korvane
