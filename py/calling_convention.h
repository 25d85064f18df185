// The one calling convention of every engine call: the converted arguments and a clone of
// the engine handle go into the call, the interpreter lock is released, the call runs
// inside a fault capture, the arguments and the clone are dropped (still without the
// lock), and the outcome comes back as a value or a pending error.
//
// A call made on the main thread can be interrupted: the engine's waits poll the signal
// handlers (signal_interruption), and once one has raised, the call ends with that
// exception whatever the engine returned; an exception a handler raises is never dropped.
// When the engine says the interruption came after the point where the call could stop
// (an erasure that had committed), the outcome stands, and the call's `on_committed`
// attaches it to that exception. A daemon thread returning from a call while the
// interpreter exits is parked before it touches anything of Python (take_interpreter_back).
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/engine.h"
#include "platform/time/interruption.h"
#include "py/engine_error_mapping.h"
#include "py/exceptions.h"
#include "py/inherited_engine.h"
#include "py/interpreter_exit.h"
#include "py/interpreter_lock.h"

namespace korvane::py {

namespace detail {

// How native work given to run_without_interpreter ended.
enum class NativeWork : uint8_t { Completed, Faulted, Interrupted, InterruptedAfterCommit };

// Runs `work(const time::Interruption&)` without the interpreter lock. Interrupted when a
// signal handler raised during the work (its exception is then pending), and
// InterruptedAfterCommit when the work completed all the same because it had committed
// (Interruption::mark_committed); else Faulted when a C++ exception escaped the work,
// else Completed.
template <class Work>
NativeWork run_without_interpreter(Work&& work) {
  const bool interruptible = on_main_thread();
  bool completed = false;
  bool interrupted = false;
  bool committed = false;
  PyThreadState* state = nullptr;
  {
    const NativeWorkScope native_work;
    state = PyEval_SaveThread();
    const time::Interruption interruption =
        interruptible ? signal_interruption(&state) : time::Interruption();
    try {
      work(interruption);
      completed = true;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      completed = false;
    }
    interrupted = interruption.was_requested();
    committed = completed && interruption.was_committed();
  }
  take_interpreter_back(state);
  if (interrupted) return committed ? NativeWork::InterruptedAfterCommit : NativeWork::Interrupted;
  return completed ? NativeWork::Completed : NativeWork::Faulted;
}

// Calls `operation` with the engine, and with the interruption when it takes one.
template <class Operation>
auto invoke_operation(Operation& operation, Engine& engine, const time::Interruption& interruption) {
  if constexpr (std::is_invocable_v<Operation&, Engine&, const time::Interruption&>) {
    return operation(engine, interruption);
  } else {
    return operation(engine);
  }
}

// The Result<T> that `operation` returns.
template <class Operation>
using OperationOutcome = decltype(invoke_operation(std::declval<Operation&>(), std::declval<Engine&>(),
                                                   std::declval<const time::Interruption&>()));

// The OpenResult<T> that `open` returns.
template <class Open>
using OpenOutcome = std::conditional_t<std::is_invocable_v<Open&, const time::Interruption&>,
                                       std::invoke_result<Open&, const time::Interruption&>,
                                       std::invoke_result<Open&>>::type;

}  // namespace detail

// Calls `operation(Engine&)` or `operation(Engine&, const time::Interruption&)` (which
// returns Result<T>) under the calling convention. `operation` owns the converted
// arguments; it is moved into the call and destroyed there, without the lock. Interpreter
// lock held on entry and on return. An engine that this process inherited through fork
// is refused before anything runs. When a signal handler raised during an operation that
// had committed, `on_committed` (when given) receives the operation's outcome, lock held
// and the handler's exception pending, to attach it there (attach_to_current_exception).
template <class Operation, class OnCommitted = std::nullptr_t>
auto call_engine(const std::shared_ptr<Engine>& handle, Operation operation, OnCommitted on_committed = nullptr)
    -> PyResult<typename detail::OperationOutcome<Operation>::value_type> {
  using Outcome = detail::OperationOutcome<Operation>;
  using Value = typename Outcome::value_type;
  if (!handle) return pending(ExceptionClass::ClosingError, "engine is closing");
  if (auto owned = refuse_if_inherited(*handle); !owned) return std::unexpected(std::move(owned.error()));

  std::optional<Outcome> outcome;
  std::shared_ptr<Engine> clone = handle;
  const detail::NativeWork ended = detail::run_without_interpreter([&](const time::Interruption& interruption) {
    Operation local_operation = std::move(operation);
    std::shared_ptr<Engine> local_handle = std::move(clone);
    outcome.emplace(detail::invoke_operation(local_operation, *local_handle, interruption));
  });
  if (ended == detail::NativeWork::InterruptedAfterCommit && outcome) {
    if constexpr (!std::is_null_pointer_v<OnCommitted>) on_committed(std::move(*outcome));
  }
  if (ended == detail::NativeWork::Interrupted || ended == detail::NativeWork::InterruptedAfterCommit) {
    return pending_already_set();
  }
  if (ended == detail::NativeWork::Faulted || !outcome) return pending(ExceptionClass::Fault, kEnginePanic);
  if (!*outcome) return std::unexpected(engine_error_to_py(std::move(outcome->error())));
  if constexpr (std::is_void_v<Value>) {
    return {};
  } else {
    return std::move(**outcome);
  }
}

// Runs an open (`open()` or `open(const time::Interruption&)`, which returns
// OpenResult<T>) without the interpreter lock inside a fault capture; a fault is "engine
// panic during open". An open made on the main thread can be interrupted like a call.
template <class Open>
auto call_open(Open open) -> PyResult<typename detail::OpenOutcome<Open>::value_type> {
  using Outcome = detail::OpenOutcome<Open>;
  std::optional<Outcome> outcome;
  const detail::NativeWork ended = detail::run_without_interpreter([&](const time::Interruption& interruption) {
    Open local_open = std::move(open);
    if constexpr (std::is_invocable_v<Open&, const time::Interruption&>) {
      outcome.emplace(local_open(interruption));
    } else {
      outcome.emplace(local_open());
    }
  });
  if (ended == detail::NativeWork::Interrupted || ended == detail::NativeWork::InterruptedAfterCommit) {
    return pending_already_set();
  }
  if (ended != detail::NativeWork::Completed || !outcome) {
    return pending(ExceptionClass::Fault, kEnginePanicDuringOpen);
  }
  if (!*outcome) return std::unexpected(open_error_to_py(std::move(outcome->error())));
  return std::move(**outcome);
}

}  // namespace korvane::py
