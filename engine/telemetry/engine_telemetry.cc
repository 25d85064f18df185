// The engine's telemetry: the sink installed on a file, which the database remembers, and
// the redaction of erased ids from every file it remembers.
#include <set>

#include "engine/engine.h"
#include "engine/store/storage_failure.h"
#include "engine/telemetry/telemetry_file_redaction.h"
#include "engine/telemetry/telemetry_files.h"

namespace korvane {

namespace {

// Telemetry never goes into one of the files of the database at `database_path`.
OpenedFileCheck database_files_of(const std::string& database_path) {
  return [database_path](const std::string& file, const struct stat* status) {
    return database_file_named(database_path, file, status);
  };
}

}  // namespace

Result<void> Engine::enable_telemetry(const std::string& path) {
  TelemetrySink::EnableChecks checks;
  checks.forbidden = database_files_of(path_);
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
  std::set<std::string> files(remembered.begin(), remembered.end());
  std::optional<std::string> attached;
  uint64_t installation = 0;
  telemetry_.with_locked_location([&](const TelemetrySink::Location* sink) {
    if (sink == nullptr) return;
    files.insert(sink->file);
    attached = sink->file;
    installation = sink->installation;
    // A search that read the rows before they went may record its results after the
    // rewrite: it leaves them out. One that records before it is in the file the rewrite
    // reads, which holds appends back (telemetry_file_lock.h) only for its last steps.
    if (!erased.empty()) telemetry_.forget_for_searches_in_flight(std::make_shared<const ErasedIdSet>(erased));
  });
  TelemetryRedaction redaction{!files.empty(), {}};
  if (erased.empty()) return redaction;
  // Never into one of the database's own files, whatever the path names by now.
  const OpenedFileCheck refuse = database_files_of(path_);
  std::vector<std::string> unreachable;
  for (const std::string& file : files) {
    auto redacted = redact_telemetry_file(file, erased, refuse);
    if (redacted) continue;
    // A remembered file that is gone, or is no longer a regular file, holds nothing the
    // engine can reach (a copy moved elsewhere is out of reach like any other copy): it is
    // forgotten. The attached sink's file stays owed until it is back.
    if (attached != file && (redacted.error().not_found || redacted.error().not_regular)) {
      unreachable.push_back(file);
      continue;
    }
    redaction.failures.push_back(FileRedactionFailure{file, std::move(redacted.error())});
  }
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
