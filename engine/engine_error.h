// The errors of the engine: EngineError for operations on an open engine,
// EngineOpenError for open. Errors are values (Result<T> = std::expected).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "embedder/device_types.h"
#include "engine/lifecycle_state.h"

namespace korvane {

// Stable code names; the position is the index into the code-name table.
enum class ErrorCode : uint8_t {
  StorageError = 0,
  ProjectionError,
  VectorError,
  EmbedderError,
  EmbedderNotConfiguredError,
  RerankerDevicePolicyError,
  EmbedderRequiredError,
  KindNotVectorIndexedError,
  EmbedderDimensionMismatchError,
  SchedulerError,
  OpStoreError,
  WriteValidationError,
  SchemaValidationError,
  OverloadedError,
  ClosingError,
  ExtractorError,
  ConsolidatorError,
  InvalidFilterError,
  InvalidArgumentError,
  VectorEquivalenceMismatchError,
  IllegalTransitionError,
  NotLifecycleAddressableError,
  ErasureIncompleteError,
  ProjectionDestructiveError,
  // A wait ended because the caller's interruption was requested (time::Interruption);
  // the caller knows why and reports its own reason (the Python bindings raise the
  // exception of the signal handler).
  InterruptedError,
  // The file holds rows out of step with each other that an operation met and cannot
  // work around (those an open can find cheaply refuse the open instead): its detail names
  // the file, the table and what is wrong. The Python bindings raise CorruptionError.
  CorruptionError,
};
inline constexpr size_t kEngineErrorVariants = 26;

// The 50-entry code-name table: 0-25 EngineError names, 26-49 SQLite codes 3-26.
const std::array<std::string_view, 50>& code_name_table();
std::string_view error_code_name(ErrorCode code);
// Name of an SQLite result code, taken whole ("SQLITE_UNKNOWN" for extended codes).
std::string_view sqlite_code_name(int code);

// Payload of EmbedderRequiredError.
struct EmbedderRequiredDetails {
  std::vector<std::string> remediations;
  std::string code;
  std::string operation;
  std::string state;
  std::string documentation_url;
  friend bool operator==(const EmbedderRequiredDetails&, const EmbedderRequiredDetails&) = default;
};

struct DimensionPair {
  uint32_t stored = 0;
  uint32_t supplied = 0;
  friend bool operator==(const DimensionPair&, const DimensionPair&) = default;
};

struct IllegalTransition {
  LifecycleState from_state = LifecycleState::Active;
  LifecycleState to_state = LifecycleState::Active;
  std::vector<LifecycleState> legal;
  // Set when no node has the logical id (never written, or purged): the move is from
  // "purged" with no legal target, and the message says that this id names no node.
  bool node_absent = false;
  std::string logical_id;
  friend bool operator==(const IllegalTransition&, const IllegalTransition&) = default;
};

// The result of an erasure by source: what it deleted.
struct ExciseReport {
  std::string source_ref;
  uint64_t nodes_excised = 0;
  uint64_t edges_excised = 0;
  uint64_t projections_invalidated = 0;
  friend bool operator==(const ExciseReport&, const ExciseReport&) = default;
};

// An erasure that committed but could not finish at rest: where (`stage`), what it did and
// what it still owes (`detail`), and, for an erasure by source (`has_report`), its report:
// the rows are gone whatever the error.
struct ErasureIncomplete {
  std::string stage;
  std::string detail;
  bool has_report = false;
  ExciseReport report;
  friend bool operator==(const ErasureIncomplete&, const ErasureIncomplete&) = default;
};

struct ProjectionDestructive {
  std::string name;
  std::string delta;
  friend bool operator==(const ProjectionDestructive&, const ProjectionDestructive&) = default;
};

class EngineError {
 public:
  using Payload = std::variant<std::monostate, RerankerDevicePolicyError, EmbedderRequiredDetails, DimensionPair,
                               std::string, IllegalTransition, IdSpace, ErasureIncomplete, ProjectionDestructive>;

  // Variants without payload (9-16 and the others that carry nothing).
  explicit EngineError(ErrorCode code) : code_(code) {}

  static EngineError storage() { return EngineError(ErrorCode::StorageError); }
  // StorageError that says what went wrong (its detail).
  static EngineError storage(std::string detail) { return with_detail(ErrorCode::StorageError, std::move(detail)); }
  static EngineError closing() { return EngineError(ErrorCode::ClosingError); }
  // A variant without data of its own, with a text that says what went wrong (its fixed
  // message is followed by ": " and this detail).
  static EngineError with_detail(ErrorCode code, std::string detail);
  static EngineError reranker_device_policy(RerankerDevicePolicyError error);
  static EngineError embedder_required(EmbedderRequiredDetails details);
  static EngineError dimension_mismatch(uint32_t stored, uint32_t supplied);
  static EngineError invalid_filter(std::string message);
  static EngineError invalid_argument(std::string message);
  static EngineError vector_equivalence_mismatch(std::string reason);
  static EngineError illegal_transition(LifecycleState from, LifecycleState to);
  // The transition of a logical id that no node has: from "purged", with no legal target.
  static EngineError transition_of_absent_node(std::string logical_id, LifecycleState to);
  static EngineError not_lifecycle_addressable(IdSpace space);
  static EngineError erasure_incomplete(std::string stage, std::string detail);
  // The same for an erasure by source, carrying its report.
  static EngineError erasure_incomplete(std::string stage, std::string detail, ExciseReport report);
  static EngineError projection_destructive(std::string name, std::string delta);
  // CorruptionError: "<path>" followed by what the file holds and how to set it right.
  static EngineError corruption(std::string detail) { return with_detail(ErrorCode::CorruptionError, std::move(detail)); }

  ErrorCode code() const { return code_; }
  std::string_view code_name() const { return error_code_name(code_); }
  const Payload& payload() const { return payload_; }
  // The text payload of InvalidFilterError, InvalidArgumentError (message),
  // VectorEquivalenceMismatchError (reason) and the detail of with_detail; empty otherwise.
  const std::string& text() const;

  template <class T>
  const T* get() const { return std::get_if<T>(&payload_); }

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  EngineError(ErrorCode code, Payload payload) : code_(code), payload_(std::move(payload)) {}
  ErrorCode code_;
  Payload payload_;
};

template <class T>
using Result = std::expected<T, EngineError>;

inline std::unexpected<EngineError> fail(ErrorCode code) { return std::unexpected(EngineError(code)); }
inline std::unexpected<EngineError> fail(EngineError error) { return std::unexpected(std::move(error)); }

// ---- open errors ---------------------------------------------------------------

enum class OpenStage : uint8_t { WalReplay = 0, HeaderProbe = 1, SchemaProbe = 2, EmbedderIdentity = 3 };
enum class CorruptionKind : uint8_t {
  WalReplayFailure = 0,
  HeaderMalformed = 1,
  SchemaInconsistent = 2,
  EmbedderIdentityDrift = 3
};

std::string_view open_stage_name(OpenStage stage);
std::string_view corruption_kind_name(CorruptionKind kind);

struct DatabaseLocked {
  std::optional<uint32_t> holder_pid;
  // The database file, when known; named in the message.
  std::string path;
  friend bool operator==(const DatabaseLocked&, const DatabaseLocked&) = default;
};

struct Corruption {
  CorruptionKind kind = CorruptionKind::HeaderMalformed;
  OpenStage stage = OpenStage::HeaderProbe;
  std::string recovery_hint_code;
  std::string doc_anchor;
  std::optional<int> sqlite_code;
  // The database file it was found in, when known; named in the message.
  std::string path;
  // What was found, said of that file, in place of the stage's general words
  // (corruption_stage_finding); empty for those.
  std::string finding;
  // The corruption of a stage: kind, hint and anchor follow the stage one to one.
  static Corruption of_stage(OpenStage stage, std::optional<int> sqlite_code = std::nullopt);
  friend bool operator==(const Corruption&, const Corruption&) = default;
};

struct IncompatibleSchemaVersion {
  uint32_t found = 0;
  uint32_t supported = 28;
  // The database file, when known; named in the message.
  std::string path;
  // A database of another application (its tables are none of the engine's): the first
  // few of its tables by name and how many it holds. Empty otherwise.
  std::vector<std::string> foreign_tables;
  size_t foreign_table_count = 0;
  // The legacy layout: the table of it that was found. Empty otherwise.
  std::string legacy_table;
  friend bool operator==(const IncompatibleSchemaVersion&, const IncompatibleSchemaVersion&) = default;
};

struct MigrationFailed {
  uint32_t step = 0;
  uint32_t version_before = 0;
  uint32_t version_after = 0;
  // What was found when no step was run (empty when a step failed).
  std::string detail;
  // The database file, when known, and SQLite's account of the step's failure; named in
  // the message.
  std::string path;
  std::string reason;
  friend bool operator==(const MigrationFailed&, const MigrationFailed&) = default;
};

struct EmbedderIdentityMismatch {
  std::string stored_name;
  std::string stored_revision;
  std::string supplied_name;
  std::string supplied_revision;
  // What is wrong with the stored profile when name and revision agree (its pinned mean
  // vector cannot be the mean of this embedder's vectors); empty otherwise.
  std::string profile_fault;
  friend bool operator==(const EmbedderIdentityMismatch&, const EmbedderIdentityMismatch&) = default;
};

struct EmbedderDimensionMismatch {
  uint32_t stored = 0;
  uint32_t supplied = 0;
  friend bool operator==(const EmbedderDimensionMismatch&, const EmbedderDimensionMismatch&) = default;
};

struct EmbedderLoad {
  std::string message;
  friend bool operator==(const EmbedderLoad&, const EmbedderLoad&) = default;
};

struct OpenIo {
  std::string message;
  // The SQLite failure behind the message (a bare "could not open database", or a step of
  // the open that met it), kept until the open names the file and says what stands in the
  // way (explain_open_failure): its code, its text and the system's errno behind an I/O
  // failure (0 when unknown).
  std::optional<int> sqlite_code;
  std::string sqlite_message;
  int system_errno = 0;
  friend bool operator==(const OpenIo&, const OpenIo&) = default;
};

// The ten variants of EngineOpenError, in order.
using EngineOpenError = std::variant<DatabaseLocked, Corruption, IncompatibleSchemaVersion, MigrationFailed,
                                     EmbedderIdentityMismatch, EmbedderDimensionMismatch, EmbedderLoad,
                                     EmbedDevicePolicyError, RerankerDevicePolicyError, OpenIo>;

template <class T>
using OpenResult = std::expected<T, EngineOpenError>;

inline std::unexpected<EngineOpenError> open_io(std::string message) {
  return std::unexpected(EngineOpenError(OpenIo{std::move(message)}));
}

// The error with the database file named in it, where its kind names a file and does not
// name one yet.
EngineOpenError naming_database_file(EngineOpenError error, const std::string& path);

// What a corruption found at `stage` says about the file, for messages: "is not a
// database file, or its header is damaged", ...
std::string_view corruption_stage_finding(OpenStage stage);
// The corruption's own finding, or its stage's.
std::string corruption_finding(const Corruption& error);

// What follows the fixed text of these refusals when they name their file (empty when
// they do not): ": \"<path>\" is open in an engine of that process, ...".
std::string database_locked_detail(const DatabaseLocked& error);
std::string migration_failed_detail(const MigrationFailed& error);

// "database schema version {found} is incompatible with supported version {supported}",
// followed, for a file of a newer version, by words saying so and what to do. For a
// database of another application: its file, a few of its tables and what to do.
std::string incompatible_schema_version_message(const IncompatibleSchemaVersion& error);

// "embedder identity mismatch: stored {name}@{revision}, supplied {name}@{revision}",
// followed by what is wrong with the stored profile when that is known.
std::string embedder_identity_mismatch_message(const EmbedderIdentityMismatch& error);

// One line describing an open error (for logs and the demo).
std::string describe_open_error(const EngineOpenError& error);

}  // namespace korvane
