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
#include "engine/telemetry/telemetry_mark.h"

namespace korvane {

namespace {

// Telemetry never goes into one of the files of the database at `database_path`.
OpenedFileCheck database_files_of(const std::string& database_path) {
  return [database_path](const std::string& file, const struct stat* status) {
    return database_file_named(database_path, file, status);
  };
}

// One line on the standard error: what happened, then the files' paths (cut short).
void warn_of_telemetry_files(const std::string& what, const std::vector<std::string>& files) {
  if (files.empty()) return;
  std::string line = "korvane: " + what;
  for (const std::string& path : files) line += " " + quote_escaped(path.substr(0, 256));
  line += "\n";
  (void)fs::write_fully(STDERR_FILENO, line);
}

}  // namespace

Result<void> Engine::enable_telemetry(const std::string& path) {
  TelemetrySink::EnableChecks checks;
  checks.forbidden = database_files_of(path_);
  checks.before_install = [this](const std::string& file, uint64_t epoch) -> Result<std::string> {
    auto mark = with_writer<std::string>([&](sql::Connection& conn) -> Result<std::string> {
      if (auto done = remember_telemetry_file(conn, file, epoch); !done) return fail_storage(done.error(), conn);
      auto made = telemetry_mark_for_writing(conn);
      if (!made) return fail_storage(made.error(), conn);
      return std::move(*made);
    });
    // A closed engine runs no search and no erasure: nothing to remember, nor to mark.
    if (!mark && mark.error().code() == ErrorCode::ClosingError) return std::string();
    return mark;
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
  for (const RememberedTelemetryFile& file : remembered.files) files.insert(file.path);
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
  // Never into one of the database's own files, whatever the path names by now.
  const OpenedFileCheck refuse = database_files_of(path_);
  // A file is rewritten only when it carries the database's mark: without one stored, none
  // can be shown to be this database's.
  std::vector<std::string> marks;
  if (remembered.mark) marks.push_back(telemetry_mark_pattern(*remembered.mark));
  const text::BytePatterns marked(std::move(marks));
  std::vector<std::string> unreachable, unmarked;
  for (const std::string& file : files) {
    // Nothing to redact: only a copy a crash left beside the file is finished with.
    if (erased.empty() && !redaction_copy_left(file)) continue;
    bool left_unmarked = false;
    auto redacted = redact_telemetry_file(file, erased, refuse, &marked, &left_unmarked);
    if (redacted) {
      if (left_unmarked) unmarked.push_back(file);
      continue;
    }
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
  warn_unmarked_telemetry_files(unmarked);
  // Out of reach like the files that are gone, but for the sink this engine writes to.
  std::erase(unmarked, attached.value_or(std::string()));
  unreachable.insert(unreachable.end(), unmarked.begin(), unmarked.end());
  if (!unreachable.empty()) forget_telemetry_files(unreachable, installation);
  return redaction;
}

void Engine::warn_unmarked_telemetry_files(const std::vector<std::string>& files) const {
  warn_of_telemetry_files("an erasure of the database " + quote_escaped(path_) + " left " +
                              std::to_string(files.size()) +
                              " remembered telemetry file(s) as they are, though they hold ids it erased: they carry "
                              "no mark of this database (an older build wrote them, or a database file made elsewhere "
                              "names them), so nothing shows that their records are its own. They are forgotten, and "
                              "may still list the erased ids; telemetry enabled on one again marks it, and later "
                              "erasures redact it:",
                          files);
}

void Engine::warn_forgotten_telemetry_files(const std::vector<std::string>& dropped) const {
  warn_of_telemetry_files("the database " + quote_escaped(path_) + " remembered " + std::to_string(dropped.size()) +
                              " telemetry file path(s) that name no file its engines wrote records to (not an "
                              "absolute path, a NUL byte, longer than PATH_MAX, one of the database's own files, or "
                              "no session of its own); they are forgotten, and no erasure touches them:",
                          dropped);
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
