// The refusals of a database file this build must not open, decided before anything is
// written to it: the legacy layout, a database of another application, a schema version
// that cannot be read, a newer version's file and a reset version; and a file of this
// engine whose content another program damaged in a way the engine cannot work around. A
// refused file stays as it was, byte for byte, its write-ahead log included.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// A database that holds tables and none of the engine's belongs to another application:
// refused with IncompatibleSchemaVersion naming the file and a few of its tables.
OpenResult<void> reject_foreign_database(std::span<const std::string> tables, uint32_t version,
                                         const std::string& path);

// Every refusal, reading only: the legacy layout, a foreign database, full-text settings
// korvane does not write (refuse_foreign_fulltext_settings, before anything connects a
// full-text table), then the migration runner's own refusals (check_before_migration),
// then refuse_damaged_content. `tables` as schema::table_names gives.
OpenResult<void> refuse_unopenable_database(sql::Connection& conn, std::span<const std::string> tables,
                                            const std::string& path);

// The file's content, at schema version `version`, reading only: triggers on the engine's
// tables (refuse_foreign_triggers), a unique index missing while the rows break it
// (refuse_broken_uniqueness), tables and indexes of the engine's that are not as korvane
// makes them (refuse_foreign_definitions), write cursors that are not positive integers
// (refuse_unsound_write_cursors), a damaged full-text structure record
// (refuse_damaged_fulltext_structure) and damaged vector chunks
// (refuse_damaged_vector_chunks). Each costs a few page reads per table, index segment or
// vector chunk, whatever the number of rows.
OpenResult<void> refuse_damaged_content(sql::Connection& conn, uint32_t version, const std::string& path);

// A rollback journal beside the file that SQLite would take as hot (another program
// stopped in the middle of a transaction): any connection's first read would roll that
// transaction back, rewriting the database file and deleting the journal. Refused before
// any connection opens the file, both files left as they were; the refusal says how to
// roll it back. A journal of a transaction in progress (its program holds the file's
// reserved lock) is not hot.
OpenResult<void> refuse_hot_journal(const std::string& canonical_path);

// refuse_unopenable_database on the file at `canonical_path` (when one exists), through a
// connection of its own that cannot change the file: it only reads, does not checkpoint
// when it closes where a log was already present, and, unless another process holds the
// file open, keeps the log's index in its own memory (no "-shm" file made or written). A
// file that cannot be read gives no refusal here: the writer's probes say what is wrong;
// except a file another process keeps locked past the busy time-out, refused at once as
// the writer would be after as long.
OpenResult<void> refuse_without_writing(const std::string& canonical_path);

}  // namespace korvane
