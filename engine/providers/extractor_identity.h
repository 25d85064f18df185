// Deterministic identities and instants of extracted facts: the logical id of an entity or
// edge, the conversion of extractor date texts to stored epoch seconds, and the removal of
// items that repeat an earlier logical id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_error.h"
#include "engine/write/write_items.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// The text with the full Unicode lowercase mapping applied (U+0130 becomes "i̇", a final
// capital sigma becomes "ς").
std::string unicode_lowercase(std::string_view text);

// 64 lowercase hex digits of SHA-256 over lowercase(kind) + ":" + lowercase(name).
// ExtractorError for a kind holding ":" or an empty name.
Result<std::string> derive_logical_id(std::string_view kind, std::string_view name);

// No value or JSON null: no instant. A date, or a date and time with an optional fraction
// and zone, that names a real calendar day: its UTC epoch seconds. Anything else:
// InvalidArgumentError naming `field`.
Result<std::optional<int64_t>> normalize_extractor_timestamp(sql::Connection& conn, std::string_view field,
                                                             const nlohmann::json* value);

// The items without those that repeat an earlier item's logical id (the first one wins;
// items without a logical id are always kept).
std::vector<PreparedWrite> dedup_prepared_by_logical_id(std::vector<PreparedWrite> items);

}  // namespace korvane
