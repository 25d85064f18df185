// What erasure needs of the projection runtime (freeze and the idle wait) and of the
// telemetry sink (whether telemetry is enabled, and the redaction of its file).
#include "engine/engine.h"

namespace korvane {

void Engine::set_projection_frozen(bool /*frozen*/) {
  // No projection runtime runs in this engine yet, so there is nothing to freeze.
}

bool Engine::wait_projection_runtime_idle(std::chrono::milliseconds /*timeout*/) {
  // Without a projection runtime no job is ever queued or running.
  return true;
}

bool Engine::telemetry_enabled_for_erasure() const {
  // Telemetry cannot be enabled on this engine yet.
  return false;
}

std::optional<Engine::SinkRedaction> Engine::redact_telemetry_sink(const ErasedIdSet& /*erased*/) {
  return std::nullopt;
}

}  // namespace korvane
