#include "platform/process/owning_process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace korvane::process {

namespace {

// Forks between the process's start and now, counted in each child.
std::atomic<uint64_t> g_generation{0};

void count_fork_in_child() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registers the counter once, before the first value is made, so every later fork counts.
// When the registration fails (no memory), the process id is compared instead.
bool counting_forks() {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  return registered;
}

}  // namespace

OwningProcess::OwningProcess() : generation_(0), pid_(::getpid()) {
  counting_forks();
  generation_ = g_generation.load(std::memory_order_relaxed);
}

bool OwningProcess::is_current() const noexcept {
  if (!counting_forks()) return ::getpid() == pid_;
  return g_generation.load(std::memory_order_relaxed) == generation_;
}

}  // namespace korvane::process
