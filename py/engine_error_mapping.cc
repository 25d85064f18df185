/*
 * Turns the engine's two error types into PendingError values that name a Python exception class
 * and a message. An EngineError first gets a fixed phrase when its code has one, or else a
 * payload-specific message from the switch. An EngineOpenError is dispatched with std::visit to
 * one handler per alternative. Where the error carries structured data, with_attributes builds the
 * exception object at once and sets named attributes on it (kind, stage, holder_pid, ...),
 * skipping any it cannot set. A code with no fixed phrase and no matching payload falls back to
 * its code name under its own class.
 */
#include "py/engine_error_mapping.h"

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "embedder-api/embedder_error.h"
#include "py/conversions.h"
#include "py/lifecycle_functions.h"

namespace korvane::py {

namespace {

// One attribute value to set on an exception object.
struct Attribute {
  // name is the Python attribute name passed to PyObject_SetAttrString.
  const char* name;
  // value is empty when making the Python value failed, and with_attributes then skips this
  // attribute.
  PyRef value;
};

// The "replace" handler turns invalid UTF-8 bytes into U+FFFD instead of failing, so an engine
// message with broken bytes still yields a str. The result is empty only when Python cannot
// allocate it.
PyRef text_value(std::string_view text) {
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}
// The unsigned conversion covers the whole uint64_t range, so pids, ordinals and dimensions are
// never read as negative.
PyRef int_value(uint64_t value) { return PyRef::steal(PyLong_FromUnsignedLongLong(value)); }
// The None value is held like the other values, so an attribute list can mix None with strings and
// ints.
PyRef none_value() { return PyRef::borrow(Py_None); }
// Builds a Python list of str, one per item in order. Any failed item drops the whole list and
// returns an empty PyRef, so the attribute is skipped rather than set to a partial list.
PyRef text_list_value(const std::vector<std::string>& items) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return list;
  for (const std::string& item : items) {
    PyRef text = text_value(item);
    if (!text || PyList_Append(list.get(), text.get()) != 0) return PyRef();
  }
  return list;
}

// Makes the exception object at once and sets the attributes in order; an attribute that
// cannot be made or set is skipped.
PendingError with_attributes(ExceptionClass cls, std::string message, std::vector<Attribute> attributes) {
  // The exception object is made at once because attributes can only be set on a real object, not
  // on the pending class and message.
  PendingError error(cls, std::move(message));
  PyObject* object = error.make_object_now();
  // When the object cannot be made, the error still carries its class and message. The attributes
  // are lost, but the exception is still raised.
  if (object == nullptr) return error;
  for (Attribute& attribute : attributes) {
    if (!attribute.value || PyObject_SetAttrString(object, attribute.name, attribute.value.get()) != 0) {
      // A failed attribute leaves a Python error set, from making its value or from the set call.
      // Clearing it keeps that stray error from replacing the one being raised.
      PyErr_Clear();
    }
  }
  return error;
}

// Every device-policy error gets the same two attributes, kind and ordinal. For CudaUnavailable
// the kind word comes from the fallback reason, not from the variant's own name. InvalidPolicy has
// no device, so its ordinal is None.
std::vector<Attribute> policy_attributes(const DevicePolicyErrorRecord& error) {
  switch (error.kind) {
    case DevicePolicyErrorRecord::Kind::InvalidPolicy:
      return {{"kind", text_value("invalid_policy")}, {"ordinal", none_value()}};
    case DevicePolicyErrorRecord::Kind::CudaNotCompiled:
      return {{"kind", text_value("cuda_not_compiled")}, {"ordinal", int_value(error.ordinal)}};
    case DevicePolicyErrorRecord::Kind::CudaUnavailable:
      return {{"kind", text_value(fallback_reason_code_word(error.reason))}, {"ordinal", int_value(error.ordinal)}};
  }
  // Reached only for a kind value outside the three cases, and the exception then carries no
  // attributes.
  return {};
}

// Lists each state word through py::quoted, separated by ", " inside square brackets. Two states
// give "[" + quoted first + ", " + quoted second + "]", and no states give "[]".
std::string quoted_word_list(const std::vector<LifecycleState>& states) {
  std::string out = "[";
  for (size_t i = 0; i < states.size(); ++i) {
    if (i > 0) out += ", ";
    out += py::quoted(lifecycle_state_word(states[i]));
  }
  return out + "]";
}

// Returns the phrase for codes whose message is a fixed text plus an optional engine detail.
// nullptr sends engine_error_to_py on to the switch, which builds messages from payloads or from
// the text alone.
const char* fixed_message(ErrorCode code) {
  switch (code) {
    case ErrorCode::StorageError: return "storage error";
    case ErrorCode::ProjectionError: return "projection error";
    case ErrorCode::VectorError: return "vector error";
    case ErrorCode::EmbedderError: return "embedder error";
    case ErrorCode::EmbedderNotConfiguredError: return "embedder is not configured";
    case ErrorCode::KindNotVectorIndexedError: return "kind is not configured for vector indexing";
    case ErrorCode::SchedulerError: return "scheduler error";
    case ErrorCode::OpStoreError: return "op-store error";
    case ErrorCode::WriteValidationError: return "write validation error";
    case ErrorCode::SchemaValidationError: return "schema validation error";
    case ErrorCode::OverloadedError: return "engine overloaded";
    case ErrorCode::ClosingError: return "engine is closing";
    case ErrorCode::ExtractorError: return "extractor error";
    case ErrorCode::ConsolidatorError: return "consolidator error";
    default: return nullptr;
  }
}

// How to get an embedder, for the errors of an engine that has none.
constexpr const char* kHowToConfigureEmbedder =
    "open the engine with korvane.Engine.open(path, use_default_embedder=True): its model files are fetched "
    "once from the model hub, or placed beforehand for offline use (see \"Model files\" in help(korvane) or in "
    "korvane's README)";

// A code whose name matches no exception class raises the base EngineError, so no code is ever
// left without a class.
ExceptionClass class_of(ErrorCode code) {
  // Every engine error variant has the exception class of the same name.
  return exception_class_named(error_code_name(code)).value_or(ExceptionClass::EngineError);
}

}  // namespace

// Fixed-phrase codes return first. The remaining codes are matched in the switch, and any case
// whose payload is missing breaks to the final fallback rather than dereferencing null.
PendingError engine_error_to_py(EngineError error) {
  const ErrorCode code = error.code();
  const ExceptionClass cls = class_of(code);
  if (const char* message = fixed_message(code)) {
    // A detail, when the engine gave one, follows the fixed text.
    if (code == ErrorCode::EmbedderNotConfiguredError && error.text().empty()) {
      return PendingError(cls, std::string(message) + ": " + kHowToConfigureEmbedder);
    }
    // With no detail the phrase stands alone, so a StorageError without text reads just "storage
    // error".
    if (error.text().empty()) return PendingError(cls, message);
    return PendingError(cls, std::string(message) + ": " + error.text());
  }

  switch (code) {
    case ErrorCode::InvalidFilterError:
      return PendingError(cls, "invalid filter: " + error.text());
    case ErrorCode::InvalidArgumentError:
      // The engine's text is the whole message, with no prefix, because it already says what was
      // wrong.
      return PendingError(cls, error.text());
    case ErrorCode::RerankerDevicePolicyError: {
      const auto* policy = error.get<RerankerDevicePolicyError>();
      // A missing payload breaks out of the switch to the code-name fallback at the end.
      if (policy == nullptr) break;
      return with_attributes(cls, policy->message(), policy_attributes(*policy));
    }
    case ErrorCode::EmbedderRequiredError: {
      const auto* details = error.get<EmbedderRequiredDetails>();
      if (details == nullptr) break;
      return with_attributes(cls,
                             std::string("embedder is required for pending projection work: rows wait for a "
                                         "vector and this engine has no embedder; ") +
                                 kHowToConfigureEmbedder,
                             {{"code", text_value(details->code)},
                              {"operation", text_value(details->operation)},
                              {"state", text_value(details->state)},
                              {"remediations", text_list_value(details->remediations)},
                              {"documentation_url", text_value(details->documentation_url)}});
    }
    case ErrorCode::EmbedderDimensionMismatchError: {
      const auto* pair = error.get<DimensionPair>();
      if (pair == nullptr) break;
      // With stored 384 and supplied 768, the message reads "embedder vector dimension mismatch:
      // stored 384, supplied 768". The same two numbers are set as int attributes.
      return with_attributes(cls,
                             "embedder vector dimension mismatch: stored " + std::to_string(pair->stored) +
                                 ", supplied " + std::to_string(pair->supplied),
                             {{"stored", int_value(pair->stored)}, {"supplied", int_value(pair->supplied)}});
    }
    case ErrorCode::VectorEquivalenceMismatchError:
      // The engine's text appears both at the end of the message and as the reason attribute, so a
      // caller can read it without parsing.
      return with_attributes(cls, "vector-equivalence self-check failed; dense retrieval refused: " + error.text(),
                             {{"reason", text_value(error.text())}});
    case ErrorCode::IllegalTransitionError: {
      const auto* transition = error.get<IllegalTransition>();
      if (transition == nullptr) break;
      std::vector<std::string> legal;
      for (LifecycleState state : transition->legal) legal.emplace_back(lifecycle_state_word(state));
      std::vector<Attribute> attributes{{"from_state", text_value(lifecycle_state_word(transition->from_state))},
                                        {"to_state", text_value(lifecycle_state_word(transition->to_state))},
                                        {"legal", text_list_value(legal)}};
      // When no node has the logical id, there is no real from-state to report. The message then
      // explains the absence instead of listing legal targets, and logical_id is added as a fourth
      // attribute.
      if (transition->node_absent) {
        attributes.push_back({"logical_id", text_value(transition->logical_id)});
        return with_attributes(cls,
                               "no node has the logical id " + py::quoted(transition->logical_id) +
                                   " (it was never written, or it was purged): there is nothing to move to " +
                                   py::quoted(lifecycle_state_word(transition->to_state)),
                               std::move(attributes));
      }
      // Reads as "illegal lifecycle transition A -> B; legal targets: [...]". The legal attribute
      // carries the same words as a list.
      return with_attributes(cls,
                             "illegal lifecycle transition " + std::string(lifecycle_state_word(transition->from_state)) +
                                 " -> " + std::string(lifecycle_state_word(transition->to_state)) +
                                 "; legal targets: " + quoted_word_list(transition->legal),
                             std::move(attributes));
    }
    case ErrorCode::NotLifecycleAddressableError: {
      const auto* space = error.get<IdSpace>();
      if (space == nullptr) break;
      // The message names the id space, quoted, and says only the logical (l:) space is
      // lifecycle-addressable. The space's name is also set as the id_space attribute.
      return with_attributes(cls,
                             "id space " + py::quoted(id_space_name(*space)) +
                                 " is not lifecycle-addressable; only the logical (l:) space is",
                             {{"id_space", text_value(id_space_name(*space))}});
    }
    case ErrorCode::ErasureIncompleteError: {
      const auto* erasure = error.get<ErasureIncomplete>();
      if (erasure == nullptr) break;
      // The rows are gone: the report of what went (None for purge, which has none).
      PyRef report = erasure->has_report ? PyRef::steal(erase_report_to_py(erasure->report)) : none_value();
      // A failed conversion leaves the report empty, so with_attributes skips erasure_report.
      // Clearing the conversion's error keeps it from masking the ErasureIncompleteError.
      if (!report) PyErr_Clear();  // raised without it
      return with_attributes(cls, "erasure incomplete at stage '" + erasure->stage + "': " + erasure->detail,
                             {{"stage", text_value(erasure->stage)},
                              {"detail", text_value(erasure->detail)},
                              {"erasure_report", std::move(report)}});
    }
    case ErrorCode::CorruptionError: {
      // Rows out of step that an operation met: what an open's CorruptionError of the schema
      // says, with no stage of the open.
      const Corruption schema = Corruption::of_stage(OpenStage::SchemaProbe);
      // The kind, recovery hint and doc anchor are borrowed from the schema-probe stage's
      // Corruption, so they match what an open would report. The stage attribute is None because
      // no open stage was running.
      return with_attributes(cls, "corruption " + std::string(corruption_kind_name(schema.kind)) + " (" +
                                      schema.recovery_hint_code + "): " + error.text(),
                             {{"kind", text_value(corruption_kind_name(schema.kind))},
                              {"stage", none_value()},
                              {"recovery_hint_code", text_value(schema.recovery_hint_code)},
                              {"doc_anchor", text_value(schema.doc_anchor)}});
    }
    case ErrorCode::ProjectionDestructiveError: {
      const auto* destructive = error.get<ProjectionDestructive>();
      if (destructive == nullptr) break;
      // The message tells the caller to re-issue the call with the projection's name under drop.
      // name and delta are also set as attributes.
      return with_attributes(cls,
                             "configure_projections refused a destructive change to '" + destructive->name +
                                 "': " + destructive->delta + "; re-issue with drop: [\"" + destructive->name +
                                 "\"]",
                             {{"name", text_value(destructive->name)}, {"delta", text_value(destructive->delta)}});
    }
    default:
      break;
  }
  // A variant without its payload cannot be built by the engine; keep the class at least.
  return PendingError(cls, std::string(error.code_name()));
}

// std::visit needs a handler for every alternative of EngineOpenError, so adding an alternative
// does not compile until Map handles it.
PendingError open_error_to_py(EngineOpenError error) {
  struct Map {
    PendingError operator()(const DatabaseLocked& e) const {
      // With no known holder pid, the message stays generic and holder_pid is None.
      if (!e.holder_pid) {
        return with_attributes(ExceptionClass::DatabaseLockedError,
                               "database is locked by another engine instance" + database_locked_detail(e),
                               {{"holder_pid", none_value()}});
      }
      std::string message = "database is locked by process " + std::to_string(*e.holder_pid);
      // A holder pid equal to this process means another Engine here still holds the file. The
      // message then gives close advice instead of the generic lock detail. An empty path is
      // described as "the file".
      if (static_cast<pid_t>(*e.holder_pid) == ::getpid()) {
        message += ": that is this process, where another Engine holds " +
                   (e.path.empty() ? std::string("the file") : py::quoted(e.path)) +
                   " open; close it (engine.close(), or the end of its with block) before opening the file again";
      } else {
        message += database_locked_detail(e);
      }
      return with_attributes(ExceptionClass::DatabaseLockedError, std::move(message),
                             {{"holder_pid", int_value(*e.holder_pid)}});
    }
    PendingError operator()(const Corruption& e) const {
      const std::string_view kind = corruption_kind_name(e.kind);
      const std::string_view stage = open_stage_name(e.stage);
      std::string message =
          "corruption " + std::string(kind) + " at stage " + std::string(stage) + " (" + e.recovery_hint_code + ")";
      // Without a path, the message ends at the hint code, with no quoted path or finding.
      if (!e.path.empty()) message += ": " + py::quoted(e.path) + " " + corruption_finding(e);
      return with_attributes(ExceptionClass::CorruptionError, std::move(message),
                             {{"kind", text_value(kind)},
                              {"stage", text_value(stage)},
                              {"recovery_hint_code", text_value(e.recovery_hint_code)},
                              {"doc_anchor", text_value(e.doc_anchor)}});
    }
    PendingError operator()(const IncompatibleSchemaVersion& e) const {
      return PendingError(ExceptionClass::IncompatibleSchemaVersionError, incompatible_schema_version_message(e));
    }
    PendingError operator()(const MigrationFailed& e) const {
      // Step 3 with versions 2 and 4 reads "schema migration failed at step 3; schema version
      // remained between 2 and 4", followed by migration_failed_detail's text.
      return PendingError(ExceptionClass::MigrationError,
                          "schema migration failed at step " + std::to_string(e.step) +
                              "; schema version remained between " + std::to_string(e.version_before) + " and " +
                              std::to_string(e.version_after) + migration_failed_detail(e));
    }
    PendingError operator()(const EmbedderIdentityMismatch& e) const {
      return with_attributes(ExceptionClass::EmbedderIdentityMismatchError, embedder_identity_mismatch_message(e),
                             {{"stored_name", text_value(e.stored_name)},
                              {"stored_revision", text_value(e.stored_revision)},
                              {"supplied_name", text_value(e.supplied_name)},
                              {"supplied_revision", text_value(e.supplied_revision)}});
    }
    PendingError operator()(const EmbedderDimensionMismatch& e) const {
      return with_attributes(ExceptionClass::EmbedderDimensionMismatchError,
                             "embedder vector dimension mismatch: stored " + std::to_string(e.stored) +
                                 ", supplied " + std::to_string(e.supplied),
                             {{"stored", int_value(e.stored)}, {"supplied", int_value(e.supplied)}});
    }
    PendingError operator()(const EmbedderLoad& e) const {
      return PendingError(ExceptionClass::EmbedderError, e.message);
    }
    PendingError operator()(const EmbedDevicePolicyError& e) const {
      return with_attributes(ExceptionClass::EmbedDevicePolicyError, e.message(), policy_attributes(e));
    }
    PendingError operator()(const RerankerDevicePolicyError& e) const {
      return with_attributes(ExceptionClass::RerankerDevicePolicyError, e.message(), policy_attributes(e));
    }
    PendingError operator()(const OpenIo& e) const {
      // The I/O message is prefixed so the StorageError says it happened while opening the
      // database.
      return PendingError(ExceptionClass::StorageError, "database I/O error: " + e.message);
    }
  };
  return std::visit(Map{}, error);
}

}  // namespace korvane::py
