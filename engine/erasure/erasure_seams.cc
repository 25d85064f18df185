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
  std::vector<std::string> unreachable;
  uint64_t installation = 0;
  TelemetryRedaction redaction = telemetry_.with_locked_location([&](const TelemetrySink::Location* sink) {
    std::set<std::string> files(remembered.begin(), remembered.end());
    if (sink != nullptr) {
      files.insert(sink->file);
      installation = sink->installation;
      // A search that read the rows before they went records its results after this
      // rewrite: it leaves them out.
      if (!erased.empty()) telemetry_.forget_for_searches_in_flight(std::make_shared<const ErasedIdSet>(erased));
    }
    TelemetryRedaction outcome{!files.empty(), {}};
    if (erased.empty()) return outcome;
    for (const std::string& file : files) {
      auto redacted = redact_sink_file(file, erased);
      if (redacted) continue;
      // A remembered file that is gone, or is no longer a regular file, holds nothing the
      // engine can reach (a copy moved elsewhere is out of reach like any other copy):
      // it is forgotten. The attached sink's file stays owed until it is back.
      const bool attached = sink != nullptr && sink->file == file;
      if (!attached && (redacted.error().not_found || redacted.error().not_regular)) {
        unreachable.push_back(file);
        continue;
      }
      outcome.failures.push_back(FileRedactionFailure{file, std::move(redacted.error())});
    }
    return outcome;
  });
  if (!unreachable.empty()) forget_telemetry_files(unreachable, installation);
  return redaction;
}

void Engine::forget_telemetry_files(const std::vector<std::string>& files, uint64_t installation) {
  // Without the sink's lock: a thread that holds the writer may be waiting for it. A file
  // that cannot be forgotten now is found out of reach again by the next erasure.
  const auto store = [&](const std::vector<std::string>& paths, bool remember) {
    (void)with_writer<void>([&](sql::Connection& conn) -> Result<void> {
      for (const std::string& path : paths) {
        auto done = remember ? remember_telemetry_file(conn, path) : forget_telemetry_file(conn, path);
        if (!done) return fail_storage(done.error(), conn);
      }
      return {};
    });
  };
  store(files, false);
  if (auto attached = telemetry_.attached_since(installation, files)) store({*attached}, true);
}

}  // namespace korvane
