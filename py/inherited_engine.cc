/*
 * Refuses any use of an engine outside the process that owns it, with a ClosingError naming the
 * owner's process id.
 */
#include "py/inherited_engine.h"

#include <string>

namespace korvane::py {

PyResult<void> refuse_if_inherited(const Engine& engine) {
  if (engine.belongs_to_this_process()) return {};
  return pending(ExceptionClass::ClosingError,
                 "engine belongs to process " + std::to_string(engine.owner_pid()) +
                     ", which opened it; this process inherited it through fork and must open its own engine");
}

}  // namespace korvane::py
