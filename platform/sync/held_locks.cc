/*
 * Keeps a per-thread list of the marks alive on that thread. A HeldLockMark adds its lock and name
 * when made, and on release removes the newest entry for its lock, so held_by_this_thread,
 * searching newest first, gives the latest name recorded for a lock.
 */
#include "platform/sync/held_locks.h"

#include <utility>
#include <vector>

namespace korvane::sync {

namespace {

struct Held {
  const void* lock;
  const char* name;
};

// A thread holds a handful of marks at most, released in the reverse order.
thread_local std::vector<Held> t_held;

}  // namespace

HeldLockMark::HeldLockMark(const void* lock, const char* name) : lock_(lock) { t_held.push_back({lock, name}); }

HeldLockMark::HeldLockMark(HeldLockMark&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}

HeldLockMark& HeldLockMark::operator=(HeldLockMark&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

HeldLockMark::~HeldLockMark() { release(); }

void HeldLockMark::release() noexcept {
  if (lock_ == nullptr) return;
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (it->lock == lock_) {
      // std::next(it).base() is the forward iterator to the entry that it points at, so only the
      // newest matching entry is erased.
      t_held.erase(std::next(it).base());
      break;
    }
  }
  lock_ = nullptr;
}

const char* held_by_this_thread(const void* lock) {
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (it->lock == lock) return it->name;
  }
  return nullptr;
}

}  // namespace korvane::sync
