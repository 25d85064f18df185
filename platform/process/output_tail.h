// What a child writes on one of its output pipes (its standard error): read on a thread
// of its own, copied as it comes to a descriptor of this process (so the child's
// diagnostics still reach the terminal), and its last few kilobytes kept, so a failure
// can say what the child said before it ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/process/unique_fd.h"

namespace korvane::process {

class OutputTail {
 public:
  // The bytes kept: the end of the output, up to this many.
  static constexpr size_t kKeptBytes = 4096;

  // Reads `source` until its end, or until `child_exited` (a descriptor that becomes
  // readable once the child has exited; may be invalid) fires and what the pipe then
  // holds is read, or until the tail is dropped. Every byte read is written to `copy_to`
  // (a failed write is ignored); an invalid `copy_to` copies nothing.
  OutputTail(UniqueFd source, UniqueFd copy_to, UniqueFd child_exited);
  OutputTail(const OutputTail&) = delete;
  OutputTail& operator=(const OutputTail&) = delete;
  // Lets the reader go: it copies what the pipe holds and ends without waiting for more.
  ~OutputTail();

  // Waits up to `wait` for the reader to finish, then gives the last lines (the last one
  // may be unfinished), oldest first: at most `max_lines` of them and about `max_bytes`
  // bytes in all (a longer line keeps its end), blank lines left out, each line without
  // its line break and carriage return. The bytes are the child's, unchecked.
  std::vector<std::string> last_lines(std::chrono::milliseconds wait, size_t max_lines, size_t max_bytes) const;

  // A descriptor of its own on this process's standard error, as a child would inherit it:
  // none when descriptor 2 is closed or close-on-exec (then it is some file that took the
  // number, not standard error).
  static UniqueFd standard_error();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvane::process
