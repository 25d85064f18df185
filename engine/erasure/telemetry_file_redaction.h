// Redaction of erased stable ids from one telemetry file on disk. The file is searched
// for the ids' bytes first, reading no more than its size when the search began; a file
// that holds none of them is left as it is. One that does is written again, redacted, to
// "<file>.redact.tmp" beside it (created exclusively, never through a symbolic link, a
// stale one left by a crash removed first; removed again when the redaction fails), which
// is synced, given the file's owner (where the process may set it) and mode, and renamed
// over the file, and the folder is synced. A file with other hard links, or whose owner
// could not be given to the new file, is instead overwritten in place from the temporary
// file, so that every name of it sees the redaction and it keeps its owner.
//
// The path is never opened in a way that waits for a peer: a path that names a FIFO, a
// device or anything else but a regular file is reported as such, unread.
#pragma once

#include <expected>
#include <string>

#include "engine/erasure/telemetry_redaction.h"

namespace korvane {

// "<sink>.redact.tmp" beside the sink (".redact.tmp" when the path has no file name).
std::string redaction_temp_path(const std::string& sink_path);

// Redacts `erased` from the file at `sink_path`, re-reading up to 8 times while another
// writer appends to it.
std::expected<void, RedactionIoError> redact_sink_file(const std::string& sink_path, const ErasedIdSet& erased);

}  // namespace korvane
