// What one open did, and how open obtains its embedder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "embedder-api/embedder.h"
#include "embedder-api/embedder_event.h"
#include "embedder-api/embedder_identity.h"
#include "embedder/device_types.h"
#include "embedder/gpu_witness_types.h"
#include "schema/migration_runner.h"

namespace korvane {

inline constexpr std::string_view kQueryBackend = "korvane-query + sqlite-vec";

// How open obtains its embedder.
struct DefaultEmbedderChoice {};  // build the pinned default embedder during open
struct CustomEmbedderChoice {     // a caller-supplied embedder; the report records no device outcome
  SharedEmbedder embedder;
};
struct CallerEmbedderWithDeviceResolution {  // a caller-supplied embedder with its device resolution
  DeviceResolution device_resolution;
  SharedEmbedder embedder;
};
struct NoEmbedderChoice {};  // no embedder; the default identity stands in
using EmbedderChoice =
    std::variant<DefaultEmbedderChoice, CustomEmbedderChoice, CallerEmbedderWithDeviceResolution, NoEmbedderChoice>;

// What the embedder prelude learned, carried to the report.
struct LoaderInfo {
  std::vector<EmbedderEvent> embedder_events;
  DeviceResolution embedder_device_resolution;
  std::optional<GpuAllocationWitness> embedder_gpu_allocation_witness;
  std::optional<uint64_t> embedder_download_ms;
};

struct OpenReport {
  uint32_t schema_version_before = 0;
  uint32_t schema_version_after = 0;
  std::vector<schema::MigrationStepReport> migration_steps;
  uint64_t embedder_warmup_ms = 0;
  std::string query_backend{kQueryBackend};
  EmbedderIdentity default_embedder;
  std::optional<uint64_t> embedder_download_ms;
  std::vector<EmbedderEvent> embedder_events;
  bool embedder_mean_centering_required = false;
  bool embedder_mean_vec_pinned = false;
  bool dense_disabled = false;
  std::optional<std::string> dense_disabled_reason;
  std::optional<DeviceResolution> embedder_device_resolution;
  std::optional<RerankerDeviceResolution> reranker_device_resolution;
  std::optional<GpuAllocationWitness> embedder_gpu_allocation_witness;
};

}  // namespace korvane
