// An Engine object that reached a child process through fork, with the rest of its parent's
// memory: the engine belongs to the parent (Engine::belongs_to_this_process), whose
// threads, connections and locks the child does not have. Every call on it in the child is
// refused at once; close() and the object's end let go of it without touching anything.
#pragma once

#include "engine/engine.h"
#include "py/exceptions.h"

namespace korvane::py {

// Nothing when `engine` belongs to this process; otherwise the ClosingError that refuses a
// call on it, naming the process it belongs to.
PyResult<void> refuse_if_inherited(const Engine& engine);

}  // namespace korvane::py
