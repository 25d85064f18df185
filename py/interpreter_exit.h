// The end of the interpreter, as the engines see it. Once Python has finalized, the
// process's exit handlers tear down the libraries the engine uses (OpenSSL, the
// C++ runtime's statics). Engine threads must not run then: neither an engine's own
// threads (an engine whose Python object was never collected, or whose last handle a
// daemon thread holds) nor a daemon thread still inside an engine call. So every engine
// opened through the bindings in this process is remembered, and after finalization the
// ones still open are closed and the native work still running is waited for (a closed
// engine ends its waits at once; at most kExitGrace in all). The daemon threads then park
// when they take the interpreter lock back (take_interpreter_back).
#pragma once

#include <chrono>
#include <memory>

#include "engine/engine.h"

namespace korvane::py {

inline constexpr std::chrono::seconds kExitGrace{5};

// Registers the end-of-interpreter step once per process. Interpreter lock held.
void install_exit_step();

// Remembers an engine opened in this process (any thread, with or without the lock). A
// forked child never closes its parent's engines at its own exit.
void remember_engine(const std::shared_ptr<Engine>& engine);

// Counts a stretch of native work done without the interpreter lock, from before the lock
// is given up until before it is taken back.
class NativeWorkScope {
 public:
  NativeWorkScope();
  ~NativeWorkScope();
  NativeWorkScope(const NativeWorkScope&) = delete;
  NativeWorkScope& operator=(const NativeWorkScope&) = delete;
};

}  // namespace korvane::py
