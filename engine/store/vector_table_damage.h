// Damage to the vector table's own rows met by a statement. The vector extension checks a
// row's place in its chunk (its chunk_id and chunk_offset in vector_default_rowids) and a
// chunk's blobs wherever a statement uses them, and fails the statement with
// SQLITE_CORRUPT_VTAB and "the vector table vector_default is damaged: " followed by the
// row and what is wrong; the engine's own checks of the chunks fail the same way. The
// engine answers such a failure with CorruptionError naming the file, the table and the
// row, and how to get the data out, never with a bare SQLite error or an empty answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// What to do about a damaged vector table: the canonical rows are intact.
extern const char* const kVectorTableRemedy;

// The failure the engine's own checks return for a finding about the table's rows ("chunk
// 3 of vector_default_chunks has ..."): the same code and text as the extension's.
sql::SqliteError vector_table_damage_error(std::string_view finding);

// CorruptionError naming the file at `path` when `error` is the vector table's damage; none
// for any other failure.
std::optional<EngineError> vector_table_damage(const sql::SqliteError& error, std::string_view path);

}  // namespace korvane
