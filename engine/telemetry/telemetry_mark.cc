/*
 * Reads, makes and formats the database's telemetry mark. Reading accepts only a text value of 32
 * lowercase hexadecimal digits; writing reuses that value, or else hex-encodes 16 random bytes and
 * upserts them; the two string helpers embed a mark in its record line and in the erasure's search
 * pattern.
 */
#include "engine/telemetry/telemetry_mark.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/digest/sha256.h"
#include "platform/random/random_bytes.h"

namespace korvane {

namespace {

constexpr std::string_view kMarkKey = "telemetry_mark";
constexpr size_t kMarkBytes = 16;  // 128 bits

bool has_mark_form(std::string_view text) {
  // Uppercase digits fail too, so a value stored in another form reads as no mark.
  return text.size() == 2 * kMarkBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

sql::SqlResult<std::optional<std::string>> stored_telemetry_mark(sql::Connection& conn) {
  auto value = conn.query_text("SELECT value FROM _korvane_open_state WHERE key = ?1 AND typeof(value) = 'text'",
                               kMarkKey);
  if (!value) return std::unexpected(value.error());
  // A missing row and a malformed value both yield nullopt rather than an error.
  if (!*value || !has_mark_form(**value)) return std::nullopt;
  return *value;
}

sql::SqlResult<std::string> telemetry_mark_for_writing(sql::Connection& conn) {
  auto stored = stored_telemetry_mark(conn);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return **stored;
  auto bytes = random::random_bytes(kMarkBytes);
  if (!bytes) {
    return sql::sql_failure(sql::SqliteError::kNotSqlite, std::string("the operating system's random source failed: ") +
                                                              std::strerror(bytes.error()));
  }
  const std::string mark = digest::lower_hex(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  // The upsert replaces a malformed stored value under the same key instead of failing on the
  // conflict.
  auto done = conn.execute(
      "INSERT INTO _korvane_open_state(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      kMarkKey, mark);
  if (!done) return std::unexpected(done.error());
  return mark;
}

std::string telemetry_mark_line(std::string_view mark) {
  return R"({"database_mark":")" + std::string(mark) + R"(","schema_version":1,"type":"mark"})" + "\n";
}

std::string telemetry_mark_pattern(std::string_view mark) {
  return R"("database_mark":")" + std::string(mark) + "\"";
}

}  // namespace korvane
