#include "py/interpreter_lock.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "py/py_ref.h"

namespace korvane::py {

namespace {

// The main thread's identifier (PyThread_get_thread_ident), 0 until first asked.
std::atomic<unsigned long> g_main_thread{0};
std::once_flag g_fork_handler;

[[noreturn]] void park_for_good() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) ::pause();
}

// threading.main_thread().ident; 0 (and no error) when it cannot be found.
unsigned long main_thread_of_threading() {
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
  PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
  unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    value = 0;
  }
  return value;
}

// In a forked child the forking thread is the main thread, as Python itself decides.
void forked_child_main_thread() { g_main_thread.store(PyThread_get_thread_ident()); }

}  // namespace

void take_interpreter_back(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // The interpreter raises no C++ exception: this is the forced unwind of pthread_exit
    // (caught without binding it, which has no object). Leaving this handler would go on
    // with the unwind, or abort the process if it were not rethrown.
    park_for_good();
  }
}

bool on_main_thread() {
  unsigned long main = g_main_thread.load();
  if (main == 0) {
    main = main_thread_of_threading();
    if (main == 0) return false;
    g_main_thread.store(main);
    std::call_once(g_fork_handler, [] { pthread_atfork(nullptr, nullptr, forked_child_main_thread); });
  }
  return PyThread_get_thread_ident() == main;
}

time::Interruption signal_interruption(PyThreadState** state) {
  return time::Interruption([state] {
    take_interpreter_back(*state);
    const bool raised = PyErr_CheckSignals() != 0;
    *state = PyEval_SaveThread();
    return raised;
  });
}

}  // namespace korvane::py
