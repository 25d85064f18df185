#include "py/interpreter_exit.h"

#include <Python.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane::py {

namespace {

// Never destroyed: threads still running while the process exits may use it.
struct ExitState {
  std::mutex mutex;
  std::vector<std::pair<pid_t, std::weak_ptr<Engine>>> engines;
  uint64_t native_work = 0;
  std::condition_variable native_work_ended;
};

ExitState& exit_state() {
  static ExitState* const state = new ExitState();
  return *state;
}

std::once_flag g_installed;

// The state's mutex is held across fork, so the child's copy is consistent and free. A
// forked child holds none of the parent's native work: only the forking thread lives on,
// and it holds the interpreter lock.
void before_fork() { exit_state().mutex.lock(); }
void after_fork_in_parent() { exit_state().mutex.unlock(); }
void after_fork_in_child() {
  exit_state().native_work = 0;
  exit_state().mutex.unlock();
}

void close_remembered_engines() {
  std::vector<std::shared_ptr<Engine>> open;
  {
    std::lock_guard lock(exit_state().mutex);
    for (const auto& [pid, engine] : exit_state().engines) {
      if (pid != ::getpid()) continue;
      if (auto alive = engine.lock()) open.push_back(std::move(alive));
    }
  }
  for (const auto& engine : open) (void)engine->close();
}

void finish_engines_at_exit() {
  close_remembered_engines();
  {
    std::unique_lock lock(exit_state().mutex);
    exit_state().native_work_ended.wait_for(lock, kExitGrace, [] { return exit_state().native_work == 0; });
  }
  close_remembered_engines();  // opened by work that ended meanwhile
}

}  // namespace

void install_exit_step() {
  std::call_once(g_installed, [] {
    exit_state();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    (void)Py_AtExit(finish_engines_at_exit);
  });
}

void remember_engine(const std::shared_ptr<Engine>& engine) {
  std::lock_guard lock(exit_state().mutex);
  auto& engines = exit_state().engines;
  std::erase_if(engines, [](const auto& entry) { return entry.second.expired(); });
  engines.emplace_back(::getpid(), engine);
}

NativeWorkScope::NativeWorkScope() {
  std::lock_guard lock(exit_state().mutex);
  ++exit_state().native_work;
}

NativeWorkScope::~NativeWorkScope() {
  std::lock_guard lock(exit_state().mutex);
  if (exit_state().native_work > 0) --exit_state().native_work;
  exit_state().native_work_ended.notify_all();
}

}  // namespace korvane::py
