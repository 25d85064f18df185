// The locks that the calling thread holds right now. A thread can come back to a lock it
// holds before letting go of it: a signal handler that runs inside a call holding it calls
// again. Waiting would then be waiting for itself, for good (and locking a mutex twice on
// one thread is undefined). So a lock that can be reached that way is marked while held,
// and its takers ask first whether this thread already holds it, and refuse instead.
//
// Any lock can join: mark it where it is taken (a HeldLockMark beside the guard) and ask
// held_by_this_thread where it is about to be taken.
#pragma once

namespace korvane::sync {

// Records `lock` (any address that names it) as held by the calling thread while it
// lives. Made, moved and destroyed on one thread.
class HeldLockMark {
 public:
  HeldLockMark() = default;
  // `name` says what the lock is, for messages; a text that lives as long as the program.
  HeldLockMark(const void* lock, const char* name);
  HeldLockMark(HeldLockMark&& other) noexcept;
  HeldLockMark& operator=(HeldLockMark&& other) noexcept;
  HeldLockMark(const HeldLockMark&) = delete;
  HeldLockMark& operator=(const HeldLockMark&) = delete;
  ~HeldLockMark();

  // Takes the mark away now (the lock is being let go); nothing when there is none.
  void release() noexcept;

 private:
  const void* lock_ = nullptr;
};

// The name given with the calling thread's mark of `lock`; nullptr when this thread
// holds no mark of it.
const char* held_by_this_thread(const void* lock);

}  // namespace korvane::sync
