// Redaction of erased stable ids from one telemetry file on disk. One redaction of a file
// runs at a time, whatever name reached it: it holds the file's redaction lock
// (telemetry_file_lock.h) throughout, and first finishes what a crash in an earlier one
// left (interrupted_redaction.h). The file is searched for the ids' bytes, reading no more
// than its size when the search began; a file that holds none of them (or, when marks are
// given, none of the marks: the database's, telemetry_mark.h) is left as it is. One that
// does is written again, redacted, to its copy (redaction_copy.h) while appends go on;
// then, holding the file's flock, so appends wait, the records appended meanwhile are
// copied too, the copy is synced, given the file's owner (where the process may set it)
// and mode, renamed over the file, and the folder synced. A file with other hard links,
// or whose owner could not be given to the copy, is instead overwritten in place from the
// copy, so that every name of it sees the redaction and it keeps its owner, in the order
// that survives a crash.
//
// The path is never opened in a way that waits for a peer: a path that names a FIFO, a
// device or anything else but a regular file is reported as such, unread; one that names
// a file the check refuses (one of the database's own files) is reported and left alone.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "engine/telemetry/redaction_error.h"
#include "engine/telemetry/telemetry_file_lock.h"
#include "engine/telemetry/telemetry_redaction.h"

namespace korvane {

inline constexpr int kSinkRereads = 8;

// A telemetry file that could not be redacted, with its path as a message names it.
struct FileRedactionFailure {
  std::string path;
  RedactionIoError error;
};

// What one redaction of the telemetry files found.
struct TelemetryRedaction {
  bool any_file = false;                       // a file is remembered or a sink installed
  std::vector<FileRedactionFailure> failures;  // in the order of the files' paths
};

// Redacts `erased` from the file at `path`, first finishing what a crash in an earlier
// redaction of it left. With `marks`, only a file that holds one of them is rewritten: one
// that holds erased ids and none of the marks is left as it is, and said so in `unmarked`.
// With no erased id, only what a crash left is finished.
std::expected<void, RedactionIoError> redact_telemetry_file(const std::string& path, const ErasedIdSet& erased,
                                                            const OpenedFileCheck& refuse = {},
                                                            const text::BytePatterns* marks = nullptr,
                                                            bool* unmarked = nullptr);

}  // namespace korvane
