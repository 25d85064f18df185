#include "platform/bert/compute_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/bert/vector_kernels.h"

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

// How long a thread spins for work before it sleeps.
constexpr std::chrono::microseconds kSpinTime{50};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

template <class Done>
bool ComputePool::spin_until(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return done();
  }
}

ComputePool& ComputePool::shared() {
  // Never destroyed: workers may still be parked when the process exits, and no
  // static destructor should have to wait for them.
  static ComputePool* pool = new ComputePool(available_cpus() - 1);
  return *pool;
}

ComputePool::ComputePool(size_t workers) {
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this, i] { worker_main(i); });
}

ComputePool::~ComputePool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

ComputePool::Job* ComputePool::claimable_job() {
  for (Job* job : jobs_) {
    if (job->helpers.load(std::memory_order_relaxed) < job->max_helpers && job->next.load(std::memory_order_relaxed) < job->count) return job;
  }
  return nullptr;
}

void ComputePool::work_on(Job& job) {
  for (;;) {
    size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) return;
    try {
      job.call(job.fn, i);
    } catch (...) {
      job.next.store(job.count, std::memory_order_relaxed);  // skip what is left
      std::lock_guard lock(mutex_);
      if (!job.error) job.error = std::current_exception();
      return;
    }
  }
}

void ComputePool::worker_main(size_t index) {
  std::string name = "korvane-bert-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  set_flush_denormals();  // workers run nothing but encoder tasks
  std::unique_lock lock(mutex_);
  for (;;) {
    Job* job = claimable_job();
    if (job == nullptr && !stopping_) {
      // Spin a while for the next job before sleeping.
      const uint64_t seen = jobs_posted_.load(std::memory_order_relaxed);
      lock.unlock();
      spin_until([&] { return jobs_posted_.load(std::memory_order_relaxed) != seen; });
      lock.lock();
      work_cv_.wait(lock, [&] { return stopping_ || (job = claimable_job()) != nullptr; });
    }
    if (stopping_) return;
    job->helpers.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    work_on(*job);
    lock.lock();
    if (job->helpers.fetch_sub(1, std::memory_order_relaxed) == 1) done_cv_.notify_all();
  }
}

void ComputePool::run_job(size_t count, size_t max_threads, void (*call)(void*, size_t), void* fn) {
  if (count == 0) return;
  size_t limit = max_threads == 0 ? this->max_threads() : std::min(max_threads, this->max_threads());
  size_t helpers = std::min(limit, count) - 1;
  if (helpers == 0) {
    for (size_t i = 0; i < count; ++i) call(fn, i);
    return;
  }
  Job job;
  job.call = call;
  job.fn = fn;
  job.count = count;
  job.max_helpers = helpers;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(&job);
    jobs_posted_.fetch_add(1, std::memory_order_relaxed);
  }
  for (size_t i = 0; i < helpers; ++i) work_cv_.notify_one();
  work_on(job);
  // Every task has been claimed; wait for the workers still running one.
  spin_until([&] { return job.helpers.load(std::memory_order_relaxed) == 0; });
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [&] { return job.helpers.load(std::memory_order_relaxed) == 0; });
  jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace korvane::bert
