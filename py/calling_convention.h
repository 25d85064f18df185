// The one calling convention of every engine call: the converted arguments and a clone of
// the engine handle go into the call, the interpreter lock is released, the call runs
// inside a fault capture, the arguments and the clone are dropped (still without the
// lock), and the outcome comes back as a value or a pending error.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/engine.h"
#include "py/engine_error_mapping.h"
#include "py/exceptions.h"
#include "py/inherited_engine.h"

namespace korvane::py {

namespace detail {

// Runs `work` without the interpreter lock; true when it completed, false on a fault
// (a C++ exception escaping it).
template <class Work>
bool run_without_interpreter(Work&& work) {
  bool completed = false;
  PyThreadState* state = PyEval_SaveThread();
  try {
    work();
    completed = true;
  } catch (...) {
    completed = false;
  }
  PyEval_RestoreThread(state);
  return completed;
}

}  // namespace detail

// Calls `operation(Engine&)` (which returns Result<T>) under the calling convention.
// `operation` owns the converted arguments; it is moved into the call and destroyed
// there, without the lock. Interpreter lock held on entry and on return. An engine that
// this process inherited through fork is refused before anything runs.
template <class Operation>
auto call_engine(const std::shared_ptr<Engine>& handle, Operation operation)
    -> PyResult<typename std::invoke_result_t<Operation&, Engine&>::value_type> {
  using Outcome = std::invoke_result_t<Operation&, Engine&>;
  using Value = typename Outcome::value_type;
  if (!handle) return pending(ExceptionClass::ClosingError, "engine is closing");
  if (auto owned = refuse_if_inherited(*handle); !owned) return std::unexpected(std::move(owned.error()));

  std::optional<Outcome> outcome;
  std::shared_ptr<Engine> clone = handle;
  const bool completed = detail::run_without_interpreter([&] {
    Operation local_operation = std::move(operation);
    std::shared_ptr<Engine> local_handle = std::move(clone);
    outcome.emplace(local_operation(*local_handle));
  });
  if (!completed || !outcome) return pending(ExceptionClass::Fault, kEnginePanic);
  if (!*outcome) return std::unexpected(engine_error_to_py(std::move(outcome->error())));
  if constexpr (std::is_void_v<Value>) {
    return {};
  } else {
    return std::move(**outcome);
  }
}

// Runs an open (`open()` returns OpenResult<T>) without the interpreter lock inside a
// fault capture; a fault is "engine panic during open".
template <class Open>
auto call_open(Open open) -> PyResult<typename std::invoke_result_t<Open&>::value_type> {
  using Outcome = std::invoke_result_t<Open&>;
  std::optional<Outcome> outcome;
  const bool completed = detail::run_without_interpreter([&] {
    Open local_open = std::move(open);
    outcome.emplace(local_open());
  });
  if (!completed || !outcome) return pending(ExceptionClass::Fault, kEnginePanicDuringOpen);
  if (!*outcome) return std::unexpected(open_error_to_py(std::move(outcome->error())));
  return std::move(**outcome);
}

}  // namespace korvane::py
