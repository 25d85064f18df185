// The witness step of an open with the default embedder: the switch's values, the refusal
// on a CPU resolution, the engine's inputs to the run and its failures as open errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/projection/default_embedder_open.h"

namespace korvane {
namespace {

// Tests the GPU allocation witness step of an open with the default embedder by calling
// `witness_gpu_allocation_if_requested` with a device resolution, an environment and a runner
// lambda that counts its calls and keeps the config it got. The switch variable decides whether
// the runner is called. A malformed value or a CPU resolution becomes an `EmbedderLoad` open error
// before the runner is reached, and a runner error becomes one too. `open_message` pulls that
// error's text out so each test can compare the whole message.
DeviceResolution cuda_resolution(uint64_t ordinal) {
  DeviceResolution r;
  r.effective_device = CudaDeviceInfo{ordinal, "GPU-1", "dev", std::nullopt, "8.7", std::nullopt};
  return r;
}

// Any other error variant yields a sentinel text, so a wrong variant fails the string comparison
// instead of crashing.
std::string open_message(const EngineOpenError& error) {
  const auto* load = std::get_if<EmbedderLoad>(&error);
  return load ? load->message : "not an embedder load error";
}

TEST(WitnessStep, SwitchValues) {
  struct Case {
    const char* value;  // nullptr: unset
    bool runs;
    std::string refusal;
  };
  // Unset, empty, blank, "0" and "false" turn the step off, and "1" and "true" turn it on, with
  // surrounding whitespace and letter case ignored in the shown values; any other value is
  // refused, and the message quotes it with escapes, as "2\t" shows.
  const std::vector<Case> cases = {
      {nullptr, false, ""}, {"", false, ""}, {"  ", false, ""}, {"0", false, ""}, {" FALSE\n", false, ""},
      {"1", true, ""}, {" True ", true, ""},
      {"yes", false, "KORVANE_GPU_ALLOCATION_WITNESS must be 1/true or 0/false, got \"yes\""},
      {"2\t", false, "KORVANE_GPU_ALLOCATION_WITNESS must be 1/true or 0/false, got \"2\\t\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const process::Environment settings = process::Environment().with(
        kGpuWitnessVariable, c.value ? std::optional<std::string_view>(c.value) : std::nullopt);
    int runs = 0;
    AllocationWitnessConfig seen;
    auto step = witness_gpu_allocation_if_requested(cuda_resolution(2), settings, [&](const AllocationWitnessConfig& config) {
      ++runs;
      seen = config;
      return WitnessResult<GpuAllocationWitness>(GpuAllocationWitness{});
    });
    // A refusal comes before the runner, so the run count must stay zero.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(step.has_value());
      EXPECT_EQ(open_message(step.error()), c.refusal);
      EXPECT_EQ(runs, 0);
      continue;
    }
    // A valid value always gives a successful step; the inner optional holds a witness only when
    // the runner ran.
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(runs, c.runs ? 1 : 0);
    EXPECT_EQ(step->has_value(), c.runs);
    if (c.runs) {
      // The config carries the ordinal of the CUDA resolution (2 here) and fixed values for the
      // delta floor, the control block size and the block count.
      EXPECT_EQ(seen.requested_ordinal, 2u);
      EXPECT_EQ(seen.delta_floor_bytes, 67108864u);
      EXPECT_EQ(seen.control_block_bytes, 1073741824u);
      EXPECT_EQ(seen.max_control_blocks, 16u);
    }
  }
}

TEST(WitnessStep, CpuResolutionAndRunFailuresFailTheOpen) {
  const process::Environment settings({std::string(kGpuWitnessVariable) + "=1"});
  int runs = 0;
  auto never = [&](const AllocationWitnessConfig&) {
    ++runs;
    return WitnessResult<GpuAllocationWitness>(GpuAllocationWitness{});
  };
  // A default `DeviceResolution` fails the open with the cpu_fallback reason, and the runner is
  // never called.
  auto cpu = witness_gpu_allocation_if_requested(DeviceResolution{}, settings, never);
  ASSERT_FALSE(cpu.has_value());
  EXPECT_EQ(open_message(cpu.error()),
            "KORVANE_GPU_ALLOCATION_WITNESS was requested but no GPU allocation witness could be produced "
            "(cpu_fallback): the embedder device policy resolved to CPU, so there is no GPU allocation to witness");
  EXPECT_EQ(runs, 0);

  // A runner error is not swallowed: insufficient_delta(-5, 64) becomes an open error whose text
  // names the reason and both numbers.
  auto failed = witness_gpu_allocation_if_requested(cuda_resolution(0), settings, [](const AllocationWitnessConfig&) {
    return WitnessResult<GpuAllocationWitness>(std::unexpected(GpuWitnessError::insufficient_delta(-5, 64)));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(open_message(failed.error()),
            "KORVANE_GPU_ALLOCATION_WITNESS was requested but no GPU allocation witness could be produced "
            "(insufficient_delta): allocation delta -5 is below the declared floor 64");
}

}  // namespace
}  // namespace korvane
