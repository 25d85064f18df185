// What erasure and the other writer operations need of the projection runtime (its
// pause and the commit hold, refused to a thread that holds it already) and of the
// telemetry sink (the files it wrote to, remembered by the database, and their
// redaction).
#include <set>

#include "engine/engine.h"
#include "engine/erasure/telemetry_file_redaction.h"
#include "engine/store/storage_failure.h"
#include "engine/store/telemetry_files.h"

namespace korvane {

Result<ProjectionPause> Engine::freeze_projection_for_erasure(const time::Interruption& interruption) {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  if (auto free = refuse_if_held_here(&projection_->shared()->commit_lock); !free) return std::unexpected(free.error());
  auto pause = projection_->pause(interruption);
  if (!pause) return fail(interruption.was_requested() ? stopped_call_code() : ErrorCode::ClosingError);
  return std::move(*pause);
}

Result<ProjectionCommitHold> Engine::hold_projection_commits(const time::Interruption& interruption) {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  if (auto free = refuse_if_held_here(&projection_->shared()->commit_lock); !free) return std::unexpected(free.error());
  auto hold = projection_->hold_commits(interruption);
  if (!hold) return fail(interruption.was_requested() ? stopped_call_code() : ErrorCode::ClosingError);
  return std::move(*hold);
}

Result<void> Engine::enable_telemetry(const std::string& path) {
  TelemetrySink::EnableChecks checks;
  checks.refuse = [this](const std::string& file, const struct stat* status) {
    return database_file_named(path_, file, status);
  };
  checks.before_install = [this](const std::string& file) -> Result<void> {
    auto remembered = with_writer<void>([&](sql::Connection& conn) -> Result<void> {
      if (auto done = remember_telemetry_file(conn, file); !done) return fail_storage(done.error(), conn);
      return {};
    });
    // A closed engine runs no search and no erasure: nothing to remember.
    if (!remembered && remembered.error().code() == ErrorCode::ClosingError) return {};
    return remembered;
  };
  return telemetry_.enable(path, checks);
}

TelemetryRedaction Engine::redact_telemetry_files(const std::vector<std::string>& remembered,
                                                  const ErasedIdSet& erased) {
  return telemetry_.with_locked_location([&](const TelemetrySink::Location* sink) {
    std::set<std::string> files(remembered.begin(), remembered.end());
    if (sink != nullptr) {
      files.insert(sink->file);
      // A search that read the rows before they went records its results after this
      // rewrite: it leaves them out.
      if (!erased.empty()) telemetry_.forget_for_searches_in_flight(std::make_shared<const ErasedIdSet>(erased));
    }
    TelemetryRedaction redaction{!files.empty(), {}};
    if (erased.empty()) return redaction;
    std::vector<std::string> unreachable;
    for (const std::string& file : files) {
      auto outcome = redact_sink_file(file, erased);
      if (outcome) continue;
      // A remembered file that is gone, or is no longer a regular file, holds nothing the
      // engine can reach (a copy moved elsewhere is out of reach like any other copy):
      // it is forgotten. The attached sink's file stays owed until it is back.
      const bool attached = sink != nullptr && sink->file == file;
      if (!attached && (outcome.error().not_found || outcome.error().not_regular)) {
        unreachable.push_back(file);
        continue;
      }
      redaction.failures.push_back(FileRedactionFailure{file, std::move(outcome.error())});
    }
    // Under the sink's lock, so no sink is attached to one of them meanwhile; a file that
    // cannot be forgotten now is found out of reach again by the next erasure.
    if (!unreachable.empty()) {
      (void)with_writer<void>([&](sql::Connection& conn) -> Result<void> {
        for (const std::string& file : unreachable) {
          if (auto done = forget_telemetry_file(conn, file); !done) return fail_storage(done.error(), conn);
        }
        return {};
      });
    }
    return redaction;
  });
}

}  // namespace korvane
