// The engine's telemetry: the sink installed on a file, which the database remembers, and
// the redaction of erased ids from every file it remembers.
#include <unistd.h>

#include <set>

#include "engine/engine.h"
#include "engine/store/storage_failure.h"
#include "engine/telemetry/telemetry_file_redaction.h"
#include "embedder-api/embedder_error.h"
#include "engine/telemetry/redaction_copy.h"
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
  checks.before_install = [this](const std::string& file, uint64_t epoch) -> Result<void> {
    auto remembered = with_writer<void>([&](sql::Connection& conn) -> Result<void> {
      if (auto done = remember_telemetry_file(conn, file, epoch); !done) return fail_storage(done.error(), conn);
      return {};
    });
    // A closed engine runs no search and no erasure: nothing to remember.
    if (!remembered && remembered.error().code() == ErrorCode::ClosingError) return {};
    return remembered;
  };
  return telemetry_.enable(path, checks);
}

TelemetryRedaction Engine::redact_telemetry_files(const RememberedTelemetryFiles& remembered,
                                                  const ErasedIdSet& owed) {
  // Only what has the form of a stable id is ever looked for: a record of a file made
  // elsewhere names no text of its choosing.
  ErasedIdSet erased;
  for (const std::string& id : owed) {
    if (has_stable_id_form(id)) erased.insert(id);
  }
  std::set<std::string> files;
  std::set<uint64_t> epochs(remembered.epochs.begin(), remembered.epochs.end());
  for (const RememberedTelemetryFile& file : remembered.files) files.insert(file.path);
  std::optional<std::string> attached;
  uint64_t installation = 0;
  telemetry_.with_locked_location([&](const TelemetrySink::Location* sink) {
    if (sink == nullptr) return;
    files.insert(sink->file);
    epochs.insert(sink->epoch);
    attached = sink->file;
    installation = sink->installation;
    // A search that read the rows before they went may record its results after the
    // rewrite: it leaves them out. One that records before it is in the file the rewrite
    // reads, which holds appends back (telemetry_file_lock.h) only for its last steps.
    if (!erased.empty()) telemetry_.forget_for_searches_in_flight(std::make_shared<const ErasedIdSet>(erased));
  });
  TelemetryRedaction redaction{!files.empty(), {}};
  // Never into one of the database's own files, whatever the path names by now.
  const OpenedFileCheck refuse = database_files_of(path_);
  // A file is rewritten only when it holds a record of a session of this database.
  std::vector<std::string> marks;
  for (uint64_t epoch : epochs) marks.push_back(session_mark(epoch));
  const text::BytePatterns marked(std::move(marks));
  std::vector<std::string> unreachable;
  for (const std::string& file : files) {
    // Nothing to redact: only a copy a crash left beside the file is finished with.
    if (erased.empty() && !redaction_copy_left(file)) continue;
    auto redacted = redact_telemetry_file(file, erased, refuse, &marked);
    if (redacted) continue;
    // A remembered file that is gone, or is no longer a regular file, holds nothing the
    // engine can reach (a copy moved elsewhere is out of reach like any other copy): it is
    // forgotten. The attached sink's file stays owed until it is back.
    if (attached != file && (redacted.error().not_found || redacted.error().not_regular)) {
      unreachable.push_back(file);
      continue;
    }
    if (erased.empty() && (redacted.error().not_found || redacted.error().not_regular)) continue;
    redaction.failures.push_back(FileRedactionFailure{file, std::move(redacted.error())});
  }
  if (!unreachable.empty()) forget_telemetry_files(unreachable, installation);
  return redaction;
}

void Engine::warn_forgotten_telemetry_files(const std::vector<std::string>& dropped) const {
  if (dropped.empty()) return;
  std::string line = "korvane: the database " + quote_escaped(path_) + " remembered " +
                     std::to_string(dropped.size()) +
                     " telemetry file path(s) that name no file its engines wrote records to (not an absolute path, "
                     "a NUL byte, longer than PATH_MAX, one of the database's own files, or no session of its own); "
                     "they are forgotten, and no erasure touches them:";
  for (const std::string& path : dropped) line += " " + quote_escaped(path.substr(0, 256));
  line += "\n";
  (void)fs::write_fully(STDERR_FILENO, line);
}

void Engine::forget_telemetry_files(const std::vector<std::string>& files, uint64_t installation) {
  // Without the sink's lock: a thread that holds the writer may be waiting for it. A file
  // that cannot be forgotten now is found out of reach again by the next erasure.
  (void)with_writer<void>([&](sql::Connection& conn) -> Result<void> {
    for (const std::string& path : files) {
      if (auto done = forget_telemetry_file(conn, path); !done) return fail_storage(done.error(), conn);
    }
    return {};
  });
  if (auto attached = telemetry_.attached_since(installation, files)) {
    (void)with_writer<void>([&](sql::Connection& conn) -> Result<void> {
      if (auto done = remember_telemetry_file(conn, attached->file, attached->epoch); !done) {
        return fail_storage(done.error(), conn);
      }
      return {};
    });
  }
}

}  // namespace korvane
