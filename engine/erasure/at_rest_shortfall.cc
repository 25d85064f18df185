/*
 * Turns the failures of at-rest completion into the words of an ErasureIncompleteError.
 * AtRestFailure::of reduces an SQLite or engine error to a condition and records whether freeing
 * space mends it. The detail builders join erasure_lead, that condition and kNextErasure into
 * sentences. at_rest_error then picks the stage and detail from the AtRestOutcome.
 */
#include "engine/erasure/at_rest_shortfall.h"

#include "engine/store/storage_failure.h"

namespace korvane {

namespace {

// What settles a failed step: the user's part, then the engine's.
std::string mend(const AtRestFailure& failure) { return failure.full ? "free space there" : "mend that"; }

// Shared by every detail and clause, so they all name the same way to settle what is owed.
constexpr std::string_view kNextErasure =
    "the next `erase_source` or `purge` (any, even of a source with no rows)";

}  // namespace

AtRestFailure AtRestFailure::of(const sql::SqliteError& error, sql::Connection& conn) {
  StorageCondition condition = storage_condition(error, conn);
  // The condition text is moved out of the storage_condition result rather than copied.
  return AtRestFailure{std::move(condition.text), condition.full};
}

AtRestFailure AtRestFailure::of(const EngineError& error) {
  // A closed engine gets fixed words. Otherwise the error's own text is used, and the code's name
  // only when that text is empty.
  if (error.code() == ErrorCode::ClosingError) return AtRestFailure{"the engine was closed meanwhile", false};
  if (!error.text().empty()) return AtRestFailure{error.text(), false};
  return AtRestFailure{std::string(error.code_name()), false};
}

std::string erasure_lead(std::string_view verb, bool deleted_rows) {
  // For example, verb "purge" with deleted_rows false gives "`purge` found no rows to delete".
  return std::string("`").append(verb) + (deleted_rows ? "` deleted its rows" : "` found no rows to delete");
}

std::string obligations_unread_detail(std::string_view verb, bool deleted_rows, const AtRestFailure& failure) {
  return erasure_lead(verb, deleted_rows) + ", but the telemetry redactions it owes could not be read from the database: " +
         failure.condition + ". Erased stable ids may still be listed in the telemetry files: the redactions stay " +
         "owed, and " + std::string(kNextErasure) + " does them once you " + mend(failure) + ".";
}

std::string obligations_kept_detail(std::string_view verb, bool deleted_rows, const AtRestFailure& failure) {
  return erasure_lead(verb, deleted_rows) +
         ", and the erased stable ids were redacted from the telemetry files, but the records of those redactions "
         "could not be cleared from the database: " +
         failure.condition + ". No telemetry file lists the ids any more; " + std::string(kNextErasure) +
         " clears the records once you " + mend(failure) + " (redacting the files again changes nothing).";
}

std::string truncation_failed_clause(bool deleted_rows, const AtRestFailure& failure) {
  return "the write-ahead log could not be truncated: " + failure.condition + ". It still holds " +
         (deleted_rows ? "the erased pages" : "pages of earlier erasures") +
         ", readable in the `-wal` file, until it is truncated: " + mend(failure) + ", then run " +
         std::string(kNextErasure) + ", or close the engine, whose close merges the log into the database and " +
         "removes it (or raises StorageError saying what the log still holds).";
}

std::optional<EngineError> at_rest_error(std::string_view verb, bool deleted_rows, const AtRestOutcome& outcome) {
  // A telemetry failure sets the stage even when the truncation also failed. The truncation clause
  // then follows " Also, " after the redaction detail. If the log was truncated, the detail says
  // so instead.
  if (outcome.redaction) {
    const std::string detail =
        *outcome.redaction + (outcome.truncation ? " Also, " + *outcome.truncation : " The write-ahead log was truncated.");
    return EngineError::erasure_incomplete(std::string(kTelemetryRedactionStage), detail);
  }
  // When only the truncation failed, the stage is wal_checkpoint and the detail is the lead, then
  // ", but ", then the clause.
  if (outcome.truncation) {
    return EngineError::erasure_incomplete(std::string(kWalCheckpointStage),
                                           erasure_lead(verb, deleted_rows) + ", but " + *outcome.truncation);
  }
  // No error when neither step left a detail.
  return std::nullopt;
}

}  // namespace korvane
