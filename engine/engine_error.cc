/*
 * Turns engine and database-open failures into names and human-readable messages. EngineError
 * factories pair an ErrorCode with a typed payload, such as a string, a dimension pair, a
 * transition record or an erasure record, and text() reads back only the string form. One table
 * holds the engine error names followed by SQLite result-code names, so both name lookups index
 * the same array. Open failures are an EngineOpenError variant: naming_database_file stamps the
 * file path into the variants that carry one, and describe_open_error sends each variant to its
 * message builder. Several builders return either empty text or a suffix starting with ": " that
 * is appended to a headline.
 */
#include "engine/engine_error.h"

#include "embedder-api/embedder_error.h"

namespace korvane {

const std::array<std::string_view, 50>& code_name_table() {
  // The first 26 entries follow ErrorCode order and the last 24 cover SQLite codes 3 through 26 in
  // sequence, so the total must stay 50; codes without a name here hold "SQLITE_UNKNOWN" to keep
  // later entries at their slots.
  static const std::array<std::string_view, 50> kTable = {
      "StorageError", "ProjectionError", "VectorError", "EmbedderError", "EmbedderNotConfiguredError",
      "RerankerDevicePolicyError", "EmbedderRequiredError", "KindNotVectorIndexedError",
      "EmbedderDimensionMismatchError", "SchedulerError", "OpStoreError", "WriteValidationError",
      "SchemaValidationError", "OverloadedError", "ClosingError", "ExtractorError", "ConsolidatorError",
      "InvalidFilterError", "InvalidArgumentError", "VectorEquivalenceMismatchError", "IllegalTransitionError",
      "NotLifecycleAddressableError", "ErasureIncompleteError", "ProjectionDestructiveError", "InterruptedError",
      "CorruptionError",
      // SQLite result codes 3 to 26.
      "SQLITE_PERM", "SQLITE_ABORT", "SQLITE_BUSY", "SQLITE_LOCKED", "SQLITE_NOMEM", "SQLITE_READONLY",
      "SQLITE_INTERRUPT", "SQLITE_IOERR", "SQLITE_CORRUPT", "SQLITE_NOTFOUND", "SQLITE_FULL", "SQLITE_CANTOPEN",
      "SQLITE_PROTOCOL", "SQLITE_UNKNOWN", "SQLITE_SCHEMA", "SQLITE_TOOBIG", "SQLITE_CONSTRAINT",
      "SQLITE_MISMATCH", "SQLITE_MISUSE", "SQLITE_UNKNOWN", "SQLITE_AUTH", "SQLITE_UNKNOWN", "SQLITE_RANGE",
      "SQLITE_NOTADB"};
  return kTable;
}

// The enum's underlying value is the index, so the ErrorCode enumerators must keep the same order
// as the first block of the table.
std::string_view error_code_name(ErrorCode code) { return code_name_table()[static_cast<size_t>(code)]; }

std::string_view sqlite_code_name(int code) {
  // Code 3 maps to index kEngineErrorVariants, the first SQLite entry, which is only correct while
  // kEngineErrorVariants equals the number of engine names before it. For example, code 5 gives
  // kEngineErrorVariants + 2, which is "SQLITE_BUSY", while codes 2 and 27 fall through to
  // "SQLITE_UNKNOWN".
  if (code >= 3 && code <= 26) return code_name_table()[static_cast<size_t>(kEngineErrorVariants + code - 3)];
  return "SQLITE_UNKNOWN";
}

EngineError EngineError::with_detail(ErrorCode code, std::string detail) {
  return EngineError(code, std::move(detail));
}
EngineError EngineError::reranker_device_policy(RerankerDevicePolicyError error) {
  return EngineError(ErrorCode::RerankerDevicePolicyError, std::move(error));
}
EngineError EngineError::embedder_required(EmbedderRequiredDetails details) {
  return EngineError(ErrorCode::EmbedderRequiredError, std::move(details));
}
EngineError EngineError::dimension_mismatch(uint32_t stored, uint32_t supplied) {
  return EngineError(ErrorCode::EmbedderDimensionMismatchError, DimensionPair{stored, supplied});
}
EngineError EngineError::invalid_filter(std::string message) {
  return EngineError(ErrorCode::InvalidFilterError, std::move(message));
}
EngineError EngineError::invalid_argument(std::string message) {
  return EngineError(ErrorCode::InvalidArgumentError, std::move(message));
}
EngineError EngineError::vector_equivalence_mismatch(std::string reason) {
  return EngineError(ErrorCode::VectorEquivalenceMismatchError, std::move(reason));
}
EngineError EngineError::illegal_transition(LifecycleState from, LifecycleState to) {
  // The record stores the legal next states of the source state, computed when the error is built,
  // and a false flag marking the node as present.
  return EngineError(ErrorCode::IllegalTransitionError, IllegalTransition{from, to, legal_next_states(from), false, {}});
}
EngineError EngineError::transition_of_absent_node(std::string logical_id, LifecycleState to) {
  // An absent node is reported as moving from Purged with an empty legal list; the true flag and
  // the logical id tell it apart from an ordinary illegal transition.
  return EngineError(ErrorCode::IllegalTransitionError,
                     IllegalTransition{LifecycleState::Purged, to, {}, true, std::move(logical_id)});
}
EngineError EngineError::not_lifecycle_addressable(IdSpace space) {
  return EngineError(ErrorCode::NotLifecycleAddressableError, space);
}
EngineError EngineError::erasure_incomplete(std::string stage, std::string detail) {
  // The false flag records that no ExciseReport comes with this error; the overload below sets it
  // to true and carries the report.
  return EngineError(ErrorCode::ErasureIncompleteError, ErasureIncomplete{std::move(stage), std::move(detail), false, {}});
}
EngineError EngineError::erasure_incomplete(std::string stage, std::string detail, ExciseReport report) {
  return EngineError(ErrorCode::ErasureIncompleteError,
                     ErasureIncomplete{std::move(stage), std::move(detail), true, std::move(report)});
}
EngineError EngineError::projection_destructive(std::string name, std::string delta) {
  return EngineError(ErrorCode::ProjectionDestructiveError, ProjectionDestructive{std::move(name), std::move(delta)});
}

const std::string& EngineError::text() const {
  static const std::string kEmpty;
  // Payloads that are not plain strings, such as a DimensionPair or IllegalTransition, give the
  // shared static empty string, so the returned reference stays valid even for those.
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  return kEmpty;
}

// ---- open errors ---------------------------------------------------------------

std::string_view open_stage_name(OpenStage stage) {
  static constexpr std::string_view kNames[] = {"WalReplay", "HeaderProbe", "SchemaProbe", "EmbedderIdentity"};
  // Indexed by the enum value, so OpenStage order must match this array.
  return kNames[static_cast<size_t>(stage)];
}

std::string_view corruption_kind_name(CorruptionKind kind) {
  static constexpr std::string_view kNames[] = {"WalReplayFailure", "HeaderMalformed", "SchemaInconsistent",
                                                "EmbedderIdentityDrift"};
  return kNames[static_cast<size_t>(kind)];
}

Corruption Corruption::of_stage(OpenStage stage, std::optional<int> sqlite_code) {
  static constexpr std::string_view kHints[] = {"E_CORRUPT_WAL_REPLAY", "E_CORRUPT_HEADER", "E_CORRUPT_SCHEMA",
                                                "E_CORRUPT_EMBEDDER_IDENTITY"};
  static constexpr std::string_view kAnchors[] = {
      "design/recovery.md#wal-replay-failures", "design/recovery.md#header-malformed",
      "design/recovery.md#schema-inconsistent", "design/recovery.md#embedder-identity-drift"};
  const auto i = static_cast<size_t>(stage);
  // The stage index also serves as the CorruptionKind, so OpenStage, CorruptionKind, kHints and
  // kAnchors must all list their four cases in the same order.
  return Corruption{static_cast<CorruptionKind>(i), stage, std::string(kHints[i]), std::string(kAnchors[i]),
                    sqlite_code};
}

EngineOpenError naming_database_file(EngineOpenError error, const std::string& path) {
  auto name = [&path](std::string& field) {
    // A path that is already set is kept, so a more specific path recorded earlier is never
    // overwritten.
    if (field.empty()) field = path;
  };
  if (auto* e = std::get_if<Corruption>(&error)) name(e->path);
  if (auto* e = std::get_if<DatabaseLocked>(&error)) name(e->path);
  if (auto* e = std::get_if<IncompatibleSchemaVersion>(&error)) name(e->path);
  if (auto* e = std::get_if<MigrationFailed>(&error)) name(e->path);
  // Variants without a path field, such as EmbedderLoad or OpenIo, come back unchanged.
  return error;
}

std::string embedder_identity_mismatch_message(const EmbedderIdentityMismatch& error) {
  std::string text = "embedder identity mismatch: stored " + error.stored_name + "@" + error.stored_revision +
                     ", supplied " + error.supplied_name + "@" + error.supplied_revision;
  // For example, names a and b with revisions 1 and 2 give "embedder identity mismatch: stored
  // a@1, supplied b@2", followed by ": " and the fault when one is present.
  if (!error.profile_fault.empty()) text += ": " + error.profile_fault;
  return text;
}

std::string_view corruption_stage_finding(OpenStage stage) {
  switch (stage) {
    case OpenStage::WalReplay: return "has a damaged write-ahead log (its \"-wal\" file)";
    case OpenStage::HeaderProbe: return "is not a database file, or its header is damaged";
    case OpenStage::SchemaProbe: return "has a damaged schema table";
    case OpenStage::EmbedderIdentity: return "has a damaged embedder profile";
  }
  // Reached only for a stage value outside the four enumerators.
  return "is damaged";
}

std::string corruption_finding(const Corruption& error) {
  return error.finding.empty() ? std::string(corruption_stage_finding(error.stage)) : error.finding;
}

std::string database_locked_detail(const DatabaseLocked& error) {
  // Without a path the suffix is empty, so describe_open_error shows only "database is locked",
  // plus the pid when it is known.
  if (error.path.empty()) return {};
  const std::string file = quote_escaped(error.path);
  if (!error.holder_pid) {
    return ": " + file + " is open in another engine, whose lock file does not say which process holds it; a "
           "database file is open in one engine at a time";
  }
  const std::string pid = std::to_string(*error.holder_pid);
  return ": " + file + " is open in an engine of process " + pid + ", and a database file is open in one engine "
         "at a time; close that engine (or let process " + pid + " end) to open the file here";
}

std::string migration_failed_detail(const MigrationFailed& error) {
  const std::string file = error.path.empty() ? std::string() : quote_escaped(error.path) + ": ";
  // A stored detail takes priority over the step, path and reason fields.
  if (!error.detail.empty()) return ": " + file + error.detail;
  // With no path and no reason there is nothing to add, and the caller's "migration failed at step
  // N" stands alone.
  if (error.path.empty() && error.reason.empty()) return {};
  const std::string step = std::to_string(error.step);
  std::string text = ": step " + step + " failed";
  if (!error.path.empty()) text += " on " + quote_escaped(error.path);
  if (!error.reason.empty()) text += " (" + error.reason + ")";
  // For example, step 4 with a path and reason "r" gives ": step 4 failed on <quoted path> (r);
  // the steps before it stay applied, …".
  return text + "; the steps before it stay applied, and the next open of the file tries step " + step + " again";
}

namespace {

// ""a"", ""a" and "b"", ""a", "b" and 3 more".
std::string table_list(const std::vector<std::string>& shown, size_t total) {
  std::string text;
  for (size_t i = 0; i < shown.size(); ++i) {
    // " and " is used only before the last shown name when nothing is hidden; when names are
    // hidden, every separator is a comma and the count suffix supplies the " and ". For example,
    // shown a and b with a total of 5 gives a, b and 3 more.
    if (i > 0) text += i + 1 == shown.size() && total == shown.size() ? " and " : ", ";
    text += quote_escaped(shown[i]);
  }
  if (total > shown.size()) text += " and " + std::to_string(total - shown.size()) + " more";
  return text;
}

}  // namespace

std::string incompatible_schema_version_message(const IncompatibleSchemaVersion& error) {
  const std::string found = std::to_string(error.found);
  const std::string supported = std::to_string(error.supported);
  std::string text = "database schema version " + found + " is incompatible with supported version " + supported;
  const std::string file = error.path.empty() ? "the database file" : "database file " + quote_escaped(error.path);
  // Foreign tables are checked first, then a legacy table, then a newer version. With found 7 and
  // supported 5 and neither table field set, the message explains that the file was written by a
  // newer version.
  if (error.foreign_table_count > 0) {
    return text + ": " + file + " is not a korvane database: none of its tables is korvane's (it holds " +
           table_list(error.foreign_tables, error.foreign_table_count) +
           "), so it was refused and left as it was. Check the path: korvane opens a database file it made, or "
           "makes a new one where no file exists.";
  }
  if (!error.legacy_table.empty()) {
    return text + ": " + file + " has the table layout of an earlier format (it holds the table " +
           quote_escaped(error.legacy_table) +
           "), which this version can neither open nor upgrade, so it was refused and left as it was.";
  }
  // An older version with no table evidence gets only the bare comparison sentence.
  if (error.found <= error.supported) return text;
  return text + ": " + file + " was written by a newer version of korvane (schema version " + found +
         "; this version reads schema versions up to " + supported +
         "), and this version cannot open it. Upgrade korvane to open it.";
}

std::string describe_open_error(const EngineOpenError& error) {
  // std::visit needs one overload for every EngineOpenError alternative, so adding a variant
  // without a matching operator() here fails to compile.
  struct Describe {
    std::string operator()(const DatabaseLocked& e) const {
      return "database is locked" + (e.holder_pid ? " by pid " + std::to_string(*e.holder_pid) : std::string()) +
             database_locked_detail(e);
    }
    std::string operator()(const Corruption& e) const {
      // The hint code and the doc anchor come from Corruption::of_stage; the stage finding is
      // added only when a path was recorded.
      std::string text = "database corruption (" + e.recovery_hint_code + ", see " + e.doc_anchor + ")";
      if (!e.path.empty()) text += ": " + e.path + " " + corruption_finding(e);
      return text;
    }
    std::string operator()(const IncompatibleSchemaVersion& e) const {
      return incompatible_schema_version_message(e);
    }
    std::string operator()(const MigrationFailed& e) const {
      return "migration failed at step " + std::to_string(e.step) + migration_failed_detail(e);
    }
    std::string operator()(const EmbedderIdentityMismatch& e) const {
      return embedder_identity_mismatch_message(e);
    }
    std::string operator()(const EmbedderDimensionMismatch& e) const {
      return "embedder dimension mismatch: stored " + std::to_string(e.stored) + ", supplied " +
             std::to_string(e.supplied);
    }
    std::string operator()(const EmbedderLoad& e) const { return e.message; }
    std::string operator()(const EmbedDevicePolicyError& e) const { return e.message(); }
    std::string operator()(const RerankerDevicePolicyError& e) const { return e.message(); }
    std::string operator()(const OpenIo& e) const { return e.message; }
  };
  return std::visit(Describe{}, error);
}

}  // namespace korvane
