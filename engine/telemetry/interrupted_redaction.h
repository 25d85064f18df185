// What a crash in the redaction of a telemetry file leaves, finished before the file takes
// anything more: by the next redaction of the file, whatever name it reaches it by, and by
// the next append to it.
//
// An in-place redaction cut short leaves its note in the file's attribute and its copy
// (redaction_copy.h). The copy goes back only over the bytes it was made from: while the
// file still begins with them (their length and SHA-256 match the note) the copy takes
// their place and what was appended after them follows it; once the copy was being
// written over the file, which then holds exactly the copy's length, the copy is written
// again and what was appended after that length follows it. A note that names another
// file (the attribute came along with a copy of the file) or a copy that is gone is
// dropped, and the file is redacted again as it is. A note goes with its file: a file
// deleted and made again, even one that gets the same inode, has none.
//
// A copy of the engine's that no redaction holds and no note names is removed. A file at
// the copy's name that the engine did not make is left as it is.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>

#include "engine/telemetry/redaction_copy.h"

namespace korvane {

// With the file at `path` open for reading and writing as `fd` and both its locks (flock
// and redaction lock) held by the caller: finishes an in-place redaction of it that a
// crash interrupted. True when the file was written.
std::expected<bool, RedactionIoError> finish_interrupted_redaction(const std::string& path, int fd);

// With the redaction lock of the file at `path` held by the caller: removes a copy of the
// engine's at "<path>.redact.tmp" that no redaction holds and no note names.
std::expected<void, RedactionIoError> remove_abandoned_copy(const std::string& path);

// Whether the open file `fd` holds a note of an interrupted redaction.
bool holds_redaction_note(int fd);

}  // namespace korvane
