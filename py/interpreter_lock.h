// Giving the interpreter lock up around native work, taking it back, and the one reason to
// take it back in the middle of that work: the signal handlers of the main thread.
#pragma once

#include <Python.h>

#include "platform/time/interruption.h"

namespace korvane::py {

// Takes the interpreter lock back after PyEval_SaveThread gave it up. Hold no lock and no
// Python reference that another thread may need when calling it.
//
// Once the interpreter has begun to exit, Python 3.10 to 3.13 end any other thread that
// takes the lock back (a daemon thread returning from an engine call) by pthread_exit: a
// forced unwind through every frame above, which would drop Python references without a
// thread state and end the process at the first noexcept frame. That unwind never leaves
// this function: the thread is parked here for good instead (what Python 3.14 does
// itself), with its signals blocked; the process's exit ends it. Whatever its frames hold
// is left as it is.
void take_interpreter_back(PyThreadState* state);

// Whether the calling thread is the interpreter's main thread, the only one on which
// Python runs signal handlers. Interpreter lock held.
bool on_main_thread();

// The interruption of an engine call made on the main thread, polled by the engine's waits
// while the lock is given up (`*state` is the thread state that PyEval_SaveThread gave):
// it takes the lock back for a moment and runs the signal handlers; it is requested once
// a handler has raised, and the handler's exception (KeyboardInterrupt for Ctrl-C) is then
// left pending for the call to raise. On other threads no handler ever runs, so no
// interruption is needed there; the lock is never taken back in the middle of their work.
time::Interruption signal_interruption(PyThreadState** state);

}  // namespace korvane::py
