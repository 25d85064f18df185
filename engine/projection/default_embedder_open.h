// The embedder prelude of an open with the default embedder: the embed device policy,
// the GPU allocation witness when KORVANE_GPU_ALLOCATION_WITNESS asks for it, the pinned
// files and the sentence embedder built on the chosen device. Every setting comes from
// the open's copy of the environment.
#pragma once

#include <functional>
#include <optional>

#include "embedder-api/embedder.h"
#include "embedder/gpu_witness.h"
#include "engine/engine_error.h"
#include "engine/open_report.h"
#include "platform/process/environment.h"
#include "platform/time/interruption.h"

namespace korvane {

inline constexpr const char* kGpuWitnessVariable = "KORVANE_GPU_ALLOCATION_WITNESS";
inline constexpr uint64_t kWitnessDeltaFloorBytes = 64ull << 20;
inline constexpr uint64_t kWitnessControlBlockBytes = 1ull << 30;
inline constexpr uint64_t kWitnessMaxControlBlocks = 16;

struct DefaultEmbedderPrelude {
  SharedEmbedder embedder;
  LoaderInfo loader_info;
};

// The witness step: skipped unless the variable asks for it; refused on a CPU resolution;
// otherwise the run with the engine's inputs. `run` stands in for the real run in tests.
using WitnessRunner = std::function<WitnessResult<GpuAllocationWitness>(const AllocationWitnessConfig&)>;
OpenResult<std::optional<GpuAllocationWitness>> witness_gpu_allocation_if_requested(
    const DeviceResolution& resolution, const process::Environment& environment, const WitnessRunner& run = {});

// The waits of the files' fetch (the download, the sleeps between attempts, the cache's
// lock) ask `interruption` every poll interval; once it is requested the open fails with
// the load error Interrupted, having written nothing (a download resumes from what it
// had received, as after a network failure).
OpenResult<DefaultEmbedderPrelude> open_default_embedder_prelude(
    const process::Environment& environment, const time::Interruption& interruption = time::Interruption::none());

}  // namespace korvane
