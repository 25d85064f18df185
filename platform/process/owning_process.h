// The process an object belongs to. fork() copies every object of the parent into the
// child but none of its threads, and the child shares the parent's open file descriptions
// (and with them their flock locks): an object that owns threads, locked descriptors or
// database connections can be neither used nor destroyed by the child's copy. A value made
// with such an object tells the process that made it from every child that inherited it.
// It counts the forks the process went through, so a reused process id cannot fool it.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace korvane::process {

class OwningProcess {
 public:
  // The calling process.
  OwningProcess();

  // True in the process that made this value; false in a child that inherited it.
  bool is_current() const noexcept;
  // The process id of the process that made it.
  pid_t pid() const noexcept { return pid_; }

 private:
  uint64_t generation_;
  pid_t pid_;
};

}  // namespace korvane::process
