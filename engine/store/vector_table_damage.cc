/*
 * Builds and recognizes the one failure text for vector table damage. vector_table_damage_error
 * writes it, and vector_table_damage parses it back, whether it came from the engine's checks or
 * from the extension, into a CorruptionError.
 */
#include "engine/store/vector_table_damage.h"

#include <sqlite3.h>

#include "embedder-api/embedder_error.h"

namespace korvane {

namespace {

// The start of the extension's message (platform/sqlite/vec0/row_checks.c).
constexpr std::string_view kDamagePrefix = "the vector table ";
constexpr std::string_view kDamageVerb = " is damaged: ";

}  // namespace

const char* const kVectorTableRemedy =
    "Another program changed it. The nodes, edges and records of the file are not kept there and still read "
    "as usual (reads, lists and full-text search), so they can be copied out into a new file; to search by "
    "meaning again, put back the file from before that change (or a copy of it)";

sql::SqliteError vector_table_damage_error(std::string_view finding) {
  // For a finding "chunk 3 has ...", the message reads "the vector table vector_default is
  // damaged: chunk 3 has ...".
  return sql::SqliteError{SQLITE_CORRUPT_VTAB,
                          std::string(kDamagePrefix) + "vector_default" + std::string(kDamageVerb) + std::string(finding)};
}

std::optional<EngineError> vector_table_damage(const sql::SqliteError& error, std::string_view path) {
  const size_t verb = error.message.find(kDamageVerb);
  // All three tests must pass. Any other SQLite error, even another SQLITE_CORRUPT_VTAB with
  // different text, gives nothing.
  if (error.code != SQLITE_CORRUPT_VTAB || !error.message.starts_with(kDamagePrefix) || verb == std::string::npos) {
    return std::nullopt;
  }
  // The table name is the text between the prefix and the first occurrence of the verb. The
  // finding is everything after the verb.
  const std::string table = error.message.substr(kDamagePrefix.size(), verb - kDamagePrefix.size());
  return EngineError::corruption(quote_escaped(path) + " holds a damaged vector table " + table + ": " +
                                 error.message.substr(verb + kDamageVerb.size()) + ". " + kVectorTableRemedy);
}

}  // namespace korvane
