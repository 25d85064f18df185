// What erasure needs of the projection runtime (freeze and the idle wait) and of the
// telemetry sink (whether telemetry is enabled, and the redaction of its file).
#include "engine/engine.h"
#include "engine/erasure/telemetry_redaction.h"
#include "platform/time/deadline.h"

namespace korvane {

void Engine::set_projection_frozen(bool frozen) {
  if (projection_) projection_->set_frozen(frozen);
}

bool Engine::wait_projection_runtime_idle(std::chrono::milliseconds timeout) {
  if (!projection_) return true;
  return projection_->wait_no_jobs(time::deadline_after(timeout));
}

bool Engine::telemetry_enabled_for_erasure() const { return telemetry_.enabled(); }

std::optional<Engine::SinkRedaction> Engine::redact_telemetry_sink(const ErasedIdSet& erased) {
  return telemetry_.with_locked_path([&](const std::string* path) -> std::optional<SinkRedaction> {
    if (path == nullptr) return std::nullopt;
    return SinkRedaction{*path, redact_sink_file(*path, erased)};
  });
}

}  // namespace korvane
