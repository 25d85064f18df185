// A process-wide cell for one Python object (a type object or an exception type) that is
// built at most once and then lives until the process ends.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>

namespace korvane::py {

class OnceCell {
 public:
  // The stored object (borrowed), built by `build` (interpreter lock held) when the cell
  // is empty. A thread that finds the cell being built waits for it without holding the
  // interpreter lock. A failed build (nullptr with the error set) leaves the cell empty,
  // so the next request builds anew.
  template <class Build>
  PyObject* get_or_build(Build&& build) {
    if (PyObject* ready = value_.load(std::memory_order_acquire)) return ready;
    lock_without_interpreter();
    PyObject* result = value_.load(std::memory_order_acquire);
    if (result == nullptr) {
      result = build();
      if (result != nullptr) value_.store(result, std::memory_order_release);
    }
    mutex_.unlock();
    return result;
  }

  PyObject* peek() const { return value_.load(std::memory_order_acquire); }

 private:
  void lock_without_interpreter() {
    if (mutex_.try_lock()) return;
    PyThreadState* state = PyEval_SaveThread();
    mutex_.lock();
    PyEval_RestoreThread(state);
  }

  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
};

}  // namespace korvane::py
