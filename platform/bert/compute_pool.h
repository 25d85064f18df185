// The data-parallel thread pool of the encoder.
//
// One process-wide pool (shared()) has a worker for every CPU the process may run on,
// less one: the thread that asks for work always takes part, so a call uses at most
// as many threads as there are CPUs. Several callers may use the pool at once; their
// jobs queue in arrival order and each caller keeps working on its own job, so a job
// finishes even when every worker is busy elsewhere (or, after a fork, when there are
// no workers at all). OpenBLAS is pinned to one thread (blas_gemm.h), so the pool is
// the only source of parallelism and the cores are not oversubscribed by the encoder
// beyond the caller threads themselves.
//
// Why not OpenBLAS's own threads: measured on an 8-core AVX-512 machine, one product
// over 4096 rows on 8 OpenBLAS threads and 8 single-threaded products over 512-row
// blocks on our threads run at the same rate (850 to 1000 GFLOP/s either way). Our pool
// also spreads attention and the element-wise work, keeps the same split whatever the
// number of concurrent callers (readers, projection workers, searches each calling the
// model), and has no spinning idle threads; OpenBLAS's threads would either serialize
// concurrent callers or multiply threads beyond the cores.
//
// Between jobs a worker spins for a few tens of microseconds before it sleeps, and a
// caller spins briefly for its last helpers before it sleeps: the forward pass of one
// short text is a few dozen jobs of well under a millisecond each, and waking a sleeping
// thread costs about as much as one of them.
//
// Task-to-thread assignment never changes results: a job's split into tasks depends
// only on its shape, and every task computes the same numbers whichever thread runs it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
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
  struct Job {
    void (*call)(void*, size_t) = nullptr;
    void* fn = nullptr;
    size_t count = 0;
    size_t max_helpers = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> helpers{0};  // workers inside the job; changed with mutex_ held
    std::exception_ptr error;  // guarded by mutex_
  };

  void run_job(size_t count, size_t max_threads, void (*call)(void*, size_t), void* fn);
  void work_on(Job& job);
  Job* claimable_job();  // with mutex_ held
  void worker_main(size_t index);
  // Spins until `done` holds or the spin time is over; true when it holds.
  template <class Done>
  static bool spin_until(Done&& done);

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> jobs_;
  std::atomic<uint64_t> jobs_posted_{0};  // counts jobs ever queued, for spinning workers
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// CPUs this process may run on (its affinity mask), at least 1.
size_t available_cpus();

}  // namespace korvane::bert
