// A process-wide cell for one Python object (a type object or an exception type) that is
// built at most once and then lives until the process ends.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>

#include "py/interpreter_lock.h"

namespace korvane::py {

class OnceCell {
 public:
  // The stored object (borrowed), built by `build` (interpreter lock held) when the cell
  // is empty. A thread that finds the cell being built waits for it without holding the
  // interpreter lock, then tries again. A failed build (nullptr with the error set)
  // leaves the cell empty, so the next request builds anew.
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
  // The cell's mutex, taken with the interpreter lock held; the wait for a builder runs
  // without it. The mutex is never held while the interpreter lock is taken back, so a
  // thread parked there by an exiting interpreter leaves the cell free.
  void lock_without_interpreter() {
    while (!mutex_.try_lock()) {
      PyThreadState* state = PyEval_SaveThread();
      { std::lock_guard builder_done(mutex_); }
      take_interpreter_back(state);
    }
  }

  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
};

}  // namespace korvane::py
