// The data-parallel thread pool of the encoder.
//
// One process-wide pool (shared()) has a worker for every CPU the process may run on,
// less one: the thread that asks for work always takes part, so a call uses at most
// as many threads as there are CPUs. Several callers may use the pool at once; each
// caller keeps working on its own job, so a job finishes even when every worker is busy
// elsewhere (or, after a fork, when there are no workers at all). Every kernel runs on
// the thread that calls it, so the pool is the only source of parallelism and the cores
// are not oversubscribed by the encoder beyond the caller threads themselves.
//
// Why not a BLAS library's own threads: measured on an 8-core AVX-512 machine, one
// product over 4096 rows on 8 OpenBLAS threads and 8 single-threaded products over
// 512-row blocks on our threads run at the same rate (850 to 1000 GFLOP/s either way).
// Our pool also spreads attention and the element-wise work, keeps the same split
// whatever the number of concurrent callers (readers, projection workers, searches each
// calling the model), and has no spinning idle threads; a library's threads would either
// serialize concurrent callers or multiply threads beyond the cores.
//
// Jobs are posted and claimed without locks: a job occupies one of a fixed set of slots,
// and a worker joins it with one compare-and-swap on the slot's state (which also
// enforces the job's thread limit), then claims tasks with an atomic counter. When
// every slot is taken, a caller runs its job alone. Idle workers spin for a few tens of
// microseconds, then sleep on a futex; posting a job wakes as many sleepers as it can use.
//
// The forward pass of one short text is a few dozen jobs of well under a millisecond
// each, with short sequential steps between them, and a thread woken from sleep (on a
// virtual machine, a virtual CPU woken from halt) takes as long as several of those
// jobs. So a caller about to post such a sequence opens a KeepAwake: it wakes the
// workers once, and while any KeepAwake is open idle workers keep polling for jobs
// instead of sleeping (yielding the CPU now and then, so that other processes on a busy
// machine still get it). When the last one closes, the workers go back to sleep after
// their usual spin: no thread spins while no caller is inside such a sequence.
//
// Task-to-thread assignment never changes results: a job's split into tasks depends
// only on its shape, and every task computes the same numbers whichever thread runs it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace korvane::bert {

class ComputePool {
 public:
  // The process-wide pool, started on first use and never stopped.
  static ComputePool& shared();

  explicit ComputePool(size_t workers);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  // Threads one job can use: the workers and the caller.
  size_t max_threads() const { return workers_.size() + 1; }

  // Keeps workers awake between the jobs of a sequence, see above. max_threads is the
  // limit the sequence's jobs use (0 means all): with 1, nothing is woken.
  class KeepAwake {
   public:
    KeepAwake(ComputePool& pool, size_t max_threads);
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

   private:
    ComputePool* pool_ = nullptr;
  };

  // Runs task(i) for every i in [0, count) and returns when all have finished. At most
  // `max_threads` threads work on it, the caller included (0 means all). Tasks must not
  // call parallel_for themselves. When tasks throw, the remaining unclaimed tasks are
  // skipped and the first exception is rethrown here once every running task is done.
  template <class Task>
  void parallel_for(size_t count, size_t max_threads, Task&& task) {
    using Fn = std::remove_reference_t<Task>;
    run_job(count, max_threads, [](void* fn, size_t i) { (*static_cast<Fn*>(fn))(i); },
            const_cast<void*>(static_cast<const void*>(&task)));
  }

 private:
  static constexpr size_t kSlots = 64;

  // One posted job. `state` packs the workers inside the job (bits 0-15), the most that
  // may join (bits 16-31), whether it is open to joining (bit 32) and the slot's
  // generation (the rest), so that a worker joins with one compare-and-swap that fails
  // once the job is closed or the slot has moved on to another job.
  struct alignas(64) Slot {
    std::atomic<uint64_t> state{0};
    std::atomic<size_t> count{0};
    void (*call)(void*, size_t) = nullptr;
    void* fn = nullptr;
    std::atomic<uint32_t> owner_waiting{0};  // futex: the caller sleeps until the last worker leaves
    std::mutex error_mutex;
    std::exception_ptr error;
    alignas(64) std::atomic<size_t> next{0};  // the next unclaimed task
  };

  void run_job(size_t count, size_t max_threads, void (*call)(void*, size_t), void* fn);
  size_t helpers_for(size_t count, size_t max_threads) const;
  Slot* take_slot();
  void release_slot(Slot& slot);
  void run_tasks(Slot& slot);
  void wait_for_helpers(Slot& slot);
  bool help_any(size_t index);
  bool help(Slot& slot);
  // Whether a worker may join the job of `slot` whose state word is `state`: open, below
  // its thread limit, and with tasks left.
  static bool joinable(const Slot& slot, uint64_t state);
  bool joinable_work();
  void wake(size_t count);
  void worker_main(size_t index);
  void sleep_until_needed();

  Slot slots_[kSlots];
  std::atomic<uint64_t> free_slots_{~uint64_t{0}};
  std::atomic<uint64_t> open_slots_{0};   // slots whose job is open to joining
  std::atomic<size_t> keep_awake_{0};     // open KeepAwake scopes
  std::atomic<uint32_t> wake_epoch_{0};   // futex the idle workers sleep on
  std::atomic<size_t> sleepers_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
};

// CPUs this process may run on (its affinity mask), at least 1.
size_t available_cpus();

}  // namespace korvane::bert
