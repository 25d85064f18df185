// What erasure and the other writer operations need of the projection runtime (its
// pause and the commit hold, refused to a thread that holds it already) and of the
// telemetry sink (the files it wrote to, remembered by the database, and their
// redaction).
#include <map>

#include "engine/engine.h"
#include "engine/erasure/telemetry_redaction.h"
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
  return telemetry_.enable(path, [this](const std::string& file) -> Result<void> {
    auto remembered = with_writer<void>([&](sql::Connection& conn) -> Result<void> {
      if (auto done = remember_telemetry_file(conn, file); !done) return fail_storage(done.error(), conn);
      return {};
    });
    // A closed engine runs no search and no erasure: nothing to remember.
    if (!remembered && remembered.error().code() == ErrorCode::ClosingError) return {};
    return remembered;
  });
}

TelemetryRedaction Engine::redact_telemetry_files(const std::vector<std::string>& remembered,
                                                  const ErasedIdSet& erased) {
  return telemetry_.with_locked_location([&](const TelemetrySink::Location* sink) {
    // Each file once, named as the caller named the sink's own.
    std::map<std::string, std::string> files;
    for (const std::string& file : remembered) files.emplace(file, file);
    if (sink != nullptr) {
      files.insert_or_assign(sink->file, sink->path);
      // A search that read the rows before they went records its results after this
      // rewrite: it leaves them out.
      if (!erased.empty()) telemetry_.forget_for_searches_in_flight(std::make_shared<const ErasedIdSet>(erased));
    }
    TelemetryRedaction redaction{!files.empty(), {}};
    if (erased.empty()) return redaction;
    for (const auto& [file, shown] : files) {
      auto outcome = redact_sink_file(file, erased);
      if (!outcome) redaction.failures.push_back(FileRedactionFailure{shown, std::move(outcome.error())});
    }
    return redaction;
  });
}

}  // namespace korvane
