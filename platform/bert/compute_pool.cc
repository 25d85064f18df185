#include "platform/bert/compute_pool.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <string>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/bert/vector_kernels.h"
#include "platform/sync/thread_name.h"

namespace korvane::bert {

size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

namespace {

using Clock = std::chrono::steady_clock;

// How long an idle worker, or a caller waiting for its last helpers, spins before it
// sleeps.
constexpr std::chrono::microseconds kSpinTime{50};
// How long a worker kept awake polls in vain before it yields its CPU once.
constexpr std::chrono::microseconds kYieldAfter{100};
// Polls between two looks at the clock.
constexpr unsigned kPollsPerClock = 64;

// Slot::state, see compute_pool.h.
constexpr uint64_t kHelperBits = 16;
constexpr uint64_t kHelperMask = (uint64_t{1} << kHelperBits) - 1;
constexpr uint64_t kOpen = uint64_t{1} << 32;
constexpr uint64_t kGeneration = uint64_t{1} << 33;
constexpr size_t kMaxWorkers = kHelperMask;

size_t helpers_in(uint64_t state) { return state & kHelperMask; }
size_t helper_limit(uint64_t state) { return (state >> kHelperBits) & kHelperMask; }

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word, size_t count) {
  const int n = static_cast<int>(std::min<size_t>(count, INT_MAX));
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Spins until `done` holds or kSpinTime is over; true when it holds.
template <class Done>
bool spin_until(Done&& done) {
  const auto deadline = Clock::now() + kSpinTime;
  for (;;) {
    for (unsigned i = 0; i < kPollsPerClock; ++i) {
      if (done()) return true;
      cpu_relax();
    }
    if (Clock::now() >= deadline) return done();
  }
}

}  // namespace

ComputePool& ComputePool::shared() {
  // Never destroyed: workers may still be parked when the process exits, and no
  // static destructor should have to wait for them.
  static ComputePool* pool = new ComputePool(available_cpus() - 1);
  return *pool;
}

ComputePool::ComputePool(size_t workers) {
  workers = std::min(workers, kMaxWorkers);
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this, i] { worker_main(i); });
}

ComputePool::~ComputePool() {
  stopping_.store(true);
  wake_epoch_.fetch_add(1);
  futex_wake(wake_epoch_, workers_.size());
  for (std::thread& t : workers_) t.join();
}

ComputePool::KeepAwake::KeepAwake(ComputePool& pool, size_t max_threads) {
  const size_t helpers = pool.helpers_for(SIZE_MAX, max_threads);
  if (helpers == 0) return;
  pool_ = &pool;
  pool.keep_awake_.fetch_add(1);
  pool.wake(helpers);
}

ComputePool::KeepAwake::~KeepAwake() {
  if (pool_ != nullptr) pool_->keep_awake_.fetch_sub(1);
}

size_t ComputePool::helpers_for(size_t count, size_t max_threads) const {
  const size_t limit = max_threads == 0 ? this->max_threads() : std::min(max_threads, this->max_threads());
  return std::min(limit, count) - 1;
}

ComputePool::Slot* ComputePool::take_slot() {
  uint64_t free = free_slots_.load(std::memory_order_relaxed);
  while (free != 0) {
    const uint64_t bit = free & (~free + 1);
    if (free_slots_.compare_exchange_weak(free, free & ~bit, std::memory_order_acquire, std::memory_order_relaxed)) {
      return &slots_[std::countr_zero(bit)];
    }
  }
  return nullptr;
}

void ComputePool::release_slot(Slot& slot) {
  free_slots_.fetch_or(uint64_t{1} << (&slot - slots_), std::memory_order_release);
}

void ComputePool::wake(size_t count) {
  if (count == 0 || sleepers_.load() == 0) return;
  wake_epoch_.fetch_add(1);
  futex_wake(wake_epoch_, count);
}

void ComputePool::run_tasks(Slot& slot) {
  const size_t count = slot.count.load(std::memory_order_relaxed);
  for (;;) {
    const size_t i = slot.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return;
    try {
      slot.call(slot.fn, i);
    } catch (...) {
      slot.next.store(count, std::memory_order_relaxed);  // skip what is left
      std::lock_guard lock(slot.error_mutex);
      if (!slot.error) slot.error = std::current_exception();
      return;
    }
  }
}

bool ComputePool::joinable(const Slot& slot, uint64_t state) {
  return (state & kOpen) != 0 && helpers_in(state) < helper_limit(state) &&
         slot.next.load(std::memory_order_relaxed) < slot.count.load(std::memory_order_relaxed);
}

bool ComputePool::help(Slot& slot) {
  uint64_t state = slot.state.load(std::memory_order_acquire);
  do {
    // Values of another job when the slot has moved on; the exchange then fails.
    if (!joinable(slot, state)) return false;
  } while (!slot.state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire));
  run_tasks(slot);
  const uint64_t before = slot.state.fetch_sub(1);
  if (helpers_in(before) == 1 && slot.owner_waiting.load() != 0) {
    slot.owner_waiting.store(0, std::memory_order_relaxed);
    futex_wake(slot.owner_waiting, 1);
  }
  return true;
}

bool ComputePool::help_any(size_t index) {
  // Workers start their scan at different slots, so that concurrent jobs share them.
  const int turn = static_cast<int>(index % kSlots);
  uint64_t open = std::rotr(open_slots_.load(std::memory_order_acquire), turn);
  while (open != 0) {
    const int bit = std::countr_zero(open);
    open &= open - 1;
    if (help(slots_[(static_cast<size_t>(bit) + static_cast<size_t>(turn)) % kSlots])) return true;
  }
  return false;
}

void ComputePool::wait_for_helpers(Slot& slot) {
  auto none = [&] { return helpers_in(slot.state.load(std::memory_order_acquire)) == 0; };
  if (spin_until(none)) return;
  for (;;) {
    slot.owner_waiting.store(1);
    if (helpers_in(slot.state.load()) == 0) break;
    futex_wait(slot.owner_waiting, 1);
  }
  slot.owner_waiting.store(0, std::memory_order_relaxed);
}

void ComputePool::run_job(size_t count, size_t max_threads, void (*call)(void*, size_t), void* fn) {
  if (count == 0) return;
  const size_t helpers = helpers_for(count, max_threads);
  Slot* slot = helpers == 0 ? nullptr : take_slot();
  if (slot == nullptr) {
    for (size_t i = 0; i < count; ++i) call(fn, i);
    return;
  }
  const uint64_t bit = uint64_t{1} << (slot - slots_);
  const uint64_t generation = slot->state.load(std::memory_order_relaxed) & ~(kGeneration - 1);
  slot->call = call;
  slot->fn = fn;
  slot->count.store(count, std::memory_order_relaxed);
  slot->next.store(0, std::memory_order_relaxed);
  slot->state.store(generation | kOpen | (uint64_t{helpers} << kHelperBits), std::memory_order_release);
  open_slots_.fetch_or(bit);
  wake(helpers);
  run_tasks(*slot);
  // Every task has been claimed: close the job to newcomers and wait for the workers
  // still running one.
  slot->state.fetch_and(~kOpen, std::memory_order_relaxed);
  open_slots_.fetch_and(~bit, std::memory_order_relaxed);
  wait_for_helpers(*slot);
  std::exception_ptr error = std::exchange(slot->error, nullptr);
  slot->state.store(generation + kGeneration, std::memory_order_relaxed);
  release_slot(*slot);
  if (error) std::rethrow_exception(error);
}

bool ComputePool::joinable_work() {
  uint64_t open = open_slots_.load();
  while (open != 0) {
    const Slot& slot = slots_[std::countr_zero(open)];
    open &= open - 1;
    if (joinable(slot, slot.state.load())) return true;
  }
  return false;
}

void ComputePool::sleep_until_needed() {
  const uint32_t epoch = wake_epoch_.load();
  sleepers_.fetch_add(1);
  // Posting a job or opening a KeepAwake changes its word before it looks at sleepers_,
  // and bumps wake_epoch_ when there are any: either this sees the change, or the wait
  // below returns at once.
  if (!stopping_.load() && keep_awake_.load() == 0 && !joinable_work()) futex_wait(wake_epoch_, epoch);
  sleepers_.fetch_sub(1);
}

void ComputePool::worker_main(size_t index) {
  std::string name = "korvane-bert-" + std::to_string(index);
  sync::name_this_thread(name);
  set_flush_denormals();  // workers run nothing but encoder tasks
  auto idle_since = Clock::now(), yielded = idle_since;
  unsigned polls = 0;
  for (;;) {
    if (help_any(index)) {
      idle_since = yielded = Clock::now();
      continue;
    }
    if (stopping_.load(std::memory_order_relaxed)) return;
    cpu_relax();
    if (++polls % kPollsPerClock != 0) continue;
    const auto now = Clock::now();
    if (keep_awake_.load(std::memory_order_relaxed) > 0) {
      if (now - yielded >= kYieldAfter) {
        sched_yield();
        yielded = now;
      }
      idle_since = now;
      continue;
    }
    if (now - idle_since < kSpinTime) continue;
    sleep_until_needed();
    idle_since = yielded = Clock::now();
  }
}

}  // namespace korvane::bert
