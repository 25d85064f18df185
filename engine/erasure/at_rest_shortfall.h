// What an erasure that has committed still owes when completing it at rest fails, and the
// ErasureIncompleteError that says so.
//
// Completion at rest has two steps that run whatever became of the other: the telemetry
// step (read the redactions owed, redact every telemetry file, then clear the records) and
// the truncation of the write-ahead log. Once the erasure's rows are committed, every
// failure of either is an ErasureIncompleteError: its stage names the first step that
// failed ("telemetry_redaction", then "wal_checkpoint"), and its detail says what the
// erasure did, why each failed step failed, what it still owes, and what settles it. A
// storage failure is told by its condition ("the disk ... is full"), never by the write
// road's words, which say that nothing was written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// The places where completion at rest meets the database (a test seam can fail each).
enum class AtRestStep { Obligations, Discharge, Checkpoint };

inline constexpr std::string_view kTelemetryRedactionStage = "telemetry_redaction";
inline constexpr std::string_view kWalCheckpointStage = "wal_checkpoint";

// Why a step of completion at rest failed, in plain words.
struct AtRestFailure {
  std::string condition;  // "the disk (or file system) holding the database "..." is full"
  bool full = false;      // mended by freeing space

  // An SQLite failure on `conn` (the database file and the system's reason named).
  static AtRestFailure of(const sql::SqliteError& error, sql::Connection& conn);
  // A failure the engine gave as its error (the engine closed meanwhile, ...).
  static AtRestFailure of(const EngineError& error);
};

// How each step ended: nothing when it was done (or had nothing to do); else the telemetry
// step's detail, told in full sentences, and the truncation's clause, told after the erasure's lead.
struct AtRestOutcome {
  std::optional<std::string> redaction;
  std::optional<std::string> truncation;
};

// "`erase_source` deleted its rows", or "... found no rows to delete": how a detail begins.
std::string erasure_lead(std::string_view verb, bool deleted_rows);

// The telemetry step's detail when the redactions owed could not be read.
std::string obligations_unread_detail(std::string_view verb, bool deleted_rows, const AtRestFailure& failure);
// ... when the files were redacted but the records could not be cleared.
std::string obligations_kept_detail(std::string_view verb, bool deleted_rows, const AtRestFailure& failure);
// The truncation's clause when it failed (other than busy).
std::string truncation_failed_clause(bool deleted_rows, const AtRestFailure& failure);

// The error of a completion whose steps ended as `outcome`; nothing when both were done.
std::optional<EngineError> at_rest_error(std::string_view verb, bool deleted_rows, const AtRestOutcome& outcome);

}  // namespace korvane
