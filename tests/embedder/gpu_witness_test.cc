// The GPU allocation witness: the calibration with control blocks, the evaluation's checks
// in their order, UUID normalisation, the driver-backed sampler, allocator and attestation
// over a scripted driver table, and whole runs with stand-in pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "embedder/gpu_witness.h"

namespace korvane {
namespace {

using Kind = GpuWitnessError::Kind;
using Api = CudaDriverApi;

// ---- a scripted driver ----------------------------------------------------------------

struct ScriptedDriver {
  std::deque<uint64_t> free_values;  // successive cuMemGetInfo answers (the last repeats)
  uint64_t total = 8ull << 30;
  std::map<std::string, int> fail;   // entry point -> status
  int allocated = 0, retained = 0, pushed = 0, memsets = 0;
  std::vector<unsigned char> memset_values;
  std::array<unsigned char, 16> uuid{0xAB, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  int status(const char* call) const {
    auto it = fail.find(call);
    return it == fail.end() ? 0 : it->second;
  }
};
// The scripted entry points capture nothing, so they reach the fixture's driver through this
// pointer; SetUp points it at the fixture's member and TearDown clears it, so only one fixture may
// run at a time.
ScriptedDriver* g = nullptr;

// Builds a driver table whose entry points consult g: each returns the status listed for its name
// in fail (0 when absent) and updates the counters that TearDown checks for balance.
Api scripted_api() {
  Api api;
  api.init = [](unsigned) { return g->status("init"); };
  api.device_get = [](Api::Device* d, int ordinal) {
    *d = ordinal;
    return g->status("get");
  };
  // The bytes are copied before the status is read, so the UUID buffer is filled even when the
  // "uuid" entry is scripted to fail.
  api.device_get_uuid = [](Api::Uuid* u, Api::Device) {
    std::memcpy(u->bytes, g->uuid.data(), 16);
    return g->status("uuid");
  };
  api.primary_context_retain = [](Api::Context* c, Api::Device) {
    // A scripted failure returns before the counter moves, so a failed retain needs no release for
    // TearDown to balance.
    if (int s = g->status("retain")) return s;
    ++g->retained;
    *c = reinterpret_cast<Api::Context>(uintptr_t{1});
    return 0;
  };
  api.primary_context_release = [](Api::Device) {
    --g->retained;
    return 0;
  };
  api.context_push = [](Api::Context) {
    ++g->pushed;
    return 0;
  };
  api.context_pop = [](Api::Context* c) {
    --g->pushed;
    *c = nullptr;
    return 0;
  };
  api.context_synchronize = [] { return g->status("sync"); };
  // On a scripted failure nothing is consumed from free_values, so the next successful sample
  // still sees the same reading.
  api.mem_get_info = [](size_t* free, size_t* total) {
    if (int s = g->status("info")) return s;
    *free = g->free_values.front();
    if (g->free_values.size() > 1) g->free_values.pop_front();
    *total = g->total;
    return 0;
  };
  // Every allocation gets the same device address; only the counter tells blocks apart, and it
  // rises only on success.
  api.mem_alloc = [](Api::DevicePointer* p, size_t) {
    if (int s = g->status("alloc")) return s;
    ++g->allocated;
    *p = 0x1000;
    return 0;
  };
  // The fill value is recorded before the status is returned, so a failing memset still shows up
  // in memset_values.
  api.memset_d8 = [](Api::DevicePointer, unsigned char value, size_t) {
    g->memset_values.push_back(value);
    return g->status("memset");
  };
  api.mem_free = [](Api::DevicePointer) {
    --g->allocated;
    return 0;
  };
  // Every error text is "scripted", which is why expected messages read DriverError(<name>,
  // "scripted").
  api.get_error_string = [](int, const char** text) {
    *text = "scripted";
    return 0;
  };
  return api;
}

class WitnessDriver : public ::testing::Test {
 protected:
  void SetUp() override { g = &driver; }
  // Every block allocated must have been freed, every retain released and every push popped,
  // including on the failure paths each test drives.
  void TearDown() override {
    EXPECT_EQ(driver.allocated, 0) << "device memory left allocated";
    EXPECT_EQ(driver.retained, 0);
    EXPECT_EQ(driver.pushed, 0);
    g = nullptr;
  }
  ScriptedDriver driver;
  Api api = scripted_api();
};

// ---- calibration ----------------------------------------------------------------------

TEST_F(WitnessDriver, ControlBlocksAreJudgedOneByOne) {
  const uint64_t gib = 1ull << 30;
  // free holds the scripted readings, starting with the baseline; most is the block limit; best is
  // the largest per-block drop expected in the error when no block moves the counter.
  struct Case {
    std::string name;
    std::deque<uint64_t> free;
    uint64_t most;
    std::optional<ControlAllocationObservation> want;
    __int128 best = 0;
  };
  // The drops are judged one block at a time, not against the baseline. In the third case they are
  // 5, 4, then 2 GiB - 9, so block 3 wins, with before = 10 GiB - 9. In the creep case the drops
  // are 100 and 200, so best is 200. A drop exactly equal to the block size (first case) counts.
  const std::vector<Case> cases = {
      {"moves on the first block", {10 * gib, 9 * gib}, 16, ControlAllocationObservation{gib, 1, 10 * gib, 9 * gib}},
      {"moves on the third block", {10 * gib, 10 * gib - 5, 10 * gib - 9, 8 * gib}, 16,
       ControlAllocationObservation{gib, 3, 10 * gib - 9, 8 * gib}},
      {"never moves", {10 * gib}, 16, std::nullopt, 0},
      {"creeps by less than a block", {10 * gib, 10 * gib - 100, 10 * gib - 300}, 2, std::nullopt, 200},
      {"no blocks allowed", {10 * gib}, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reloads the readings, since sampling consumes them and the previous case may leave
    // a repeating tail.
    driver.free_values = c.free;
    // A fresh sampler and allocator per case keeps held() from counting blocks left by an earlier
    // case.
    CudaDriverMemorySampler sampler(api);
    CudaDriverControlAllocator allocator(api);
    auto got = observe_control_allocation(sampler, allocator, gib, c.most);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->block_count, c.want->block_count);
      EXPECT_EQ(got->free_before_bytes, c.want->free_before_bytes);
      EXPECT_EQ(got->free_after_bytes, c.want->free_after_bytes);
      EXPECT_EQ(allocator.held(), c.want->block_count) << "the blocks stay held";
      // Successful blocks stay held by the allocator, so they must be released here or TearDown
      // reports leaked device memory.
      allocator.release();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, Kind::ControlAllocationNotObserved);
      EXPECT_TRUE(got.error().delta == c.best);
      EXPECT_EQ(allocator.held(), 0u) << "released on failure";
    }
  }
  // Every block is written with 0xA5.
  EXPECT_FALSE(driver.memset_values.empty());
  // memset_values is never cleared between cases, so this checks the fill value of every block
  // allocated across all of them.
  for (auto v : driver.memset_values) EXPECT_EQ(v, 0xA5);
}

TEST_F(WitnessDriver, DriverFailuresWhileSamplingAndAllocating) {
  driver.free_values = {100};
  // Status 201 from the memory query is reported as NoCudaContext, with the driver name
  // CUDA_ERROR_INVALID_CONTEXT, instead of as a generic probe failure.
  driver.fail = {{"info", 201}};
  CudaDriverMemorySampler sampler(api);
  CudaDriverControlAllocator allocator(api);
  auto no_context = observe_control_allocation(sampler, allocator, 10, 4);
  ASSERT_FALSE(no_context.has_value());
  EXPECT_EQ(no_context.error().kind, Kind::NoCudaContext);
  EXPECT_EQ(no_context.error().code_word(), std::string("no_cuda_context"));
  EXPECT_EQ(no_context.error().message(),
            "gpu memory was sampled with no current CUDA context: DriverError(CUDA_ERROR_INVALID_CONTEXT, \"scripted\")");

  // Assigning replaces the whole map, so sampling succeeds again and the single reading 100
  // repeats.
  driver.fail = {{"alloc", 2}};
  auto out_of_memory = observe_control_allocation(sampler, allocator, 10, 4);
  ASSERT_FALSE(out_of_memory.has_value());
  EXPECT_EQ(out_of_memory.error().message(),
            "gpu witness probe failed: CUDA driver status 2: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"scripted\")");

  driver.fail = {{"sync", 700}};  // the block was allocated before the failure: it is released too
  auto sync = observe_control_allocation(sampler, allocator, 10, 4);
  ASSERT_FALSE(sync.has_value());
  EXPECT_EQ(sync.error().kind, Kind::ProbeFailed);
}

// ---- attestation ----------------------------------------------------------------------

TEST_F(WitnessDriver, AttestationRetainsTheDeviceAndReadsItsUuid) {
  {
    // While the attested device lives it holds one primary-context retain and one push. Leaving
    // this scope must undo both, which TearDown checks.
    auto retained = attest_retained_cuda_device(api, 0);
    ASSERT_TRUE(retained.has_value()) << retained.error().message();
    EXPECT_EQ(retained->uuid(), "GPU-ab000102-0304-0506-0708-090a0b0c0d0e");
    EXPECT_EQ(driver.retained, 1);
    EXPECT_EQ(driver.pushed, 1) << "current on this thread while held";
  }
  // A failed retain is reported as the requested ordinal being unavailable with NoVisibleDevice,
  // not with the driver's status.
  driver.fail = {{"retain", 100}};
  auto missing = attest_retained_cuda_device(api, 3);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "requested device cuda:3 is unavailable: NoVisibleDevice");
  // A UUID read failure nests the driver error inside ProbeFailed, so its quotes appear escaped
  // once more in the message.
  driver.fail = {{"uuid", 999}};
  auto no_uuid = attest_retained_cuda_device(api, 1);
  ASSERT_FALSE(no_uuid.has_value());
  EXPECT_EQ(no_uuid.error().message(),
            "requested device cuda:1 is unavailable: ProbeFailed { message: \"DriverError(CUDA_ERROR_UNKNOWN, "
            "\\\"scripted\\\")\" }");
}

// ---- evaluation -----------------------------------------------------------------------

AllocationWitnessInputs good_inputs() {
  // The load delta is 5000 - 4000 = 1000, exactly the floor, so an equal delta passes. The control
  // delta is 7000 - 6800 = 200, at least the 100-byte block. The retained UUID and the probe's
  // "gpu-abc" both normalise to "abc".
  AllocationWitnessInputs in;
  in.load_before = GpuMemorySample{5000, 9000};
  in.load_after = GpuMemorySample{4000, 9000};
  in.control_allocation = ControlAllocationObservation{100, 2, 7000, 6800};
  in.forward_pass_dimension = 384;
  in.retained_uuid = "  GPU-ABC ";
  in.probe = CudaDeviceInfo{1, "gpu-abc", "Orin", std::nullopt, "8.7", std::nullopt};
  in.requested_ordinal = 1;
  in.retained_ordinal = 1;
  in.delta_floor_bytes = 1000;
  return in;
}

// Each case breaks good inputs. Where a case breaks two things, the expected message shows which
// check comes first: load_after is checked before the forward pass, and the 383-dimension check
// comes before the load delta, which would be 5000 - 6000 = -1000. The control case moves the
// counter by 7000 - 6950 = 50 < 100, and in the last case free memory rises, giving 5000 - 5500 =
// -500.
TEST(GpuWitnessEvaluation, ChecksInOrder) {
  struct Case {
    std::string name;
    std::function<void(AllocationWitnessInputs&)> change;
    std::string message;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"cpu without reason", [](auto& in) { in.probe.reset(); },
       "gpu witness resolved to CPU (unspecified); no witness was written", "cpu_fallback"},
      {"cpu with reason", [](auto& in) { in.probe.reset(); in.reason = DeviceFallbackReason::NoVisibleCudaDevice; },
       "gpu witness resolved to CPU (no_visible_cuda_device); no witness was written", "cpu_fallback"},
      {"retained another ordinal", [](auto& in) { in.retained_ordinal = 0; },
       "the witness requested cuda:1 but the encoder library retained cuda:0", "ordinal_mismatch"},
      {"no uuid", [](auto& in) { in.probe->uuid.reset(); },
       "gpu witness probe failed: the CUDA probe reported no device UUID", "probe_failed"},
      {"another device", [](auto& in) { in.retained_uuid = "GPU-DEF"; },
       "probed device UUID gpu-abc does not correlate with retained GPU-DEF", "uuid_mismatch"},
      {"no name", [](auto& in) { in.probe->name.reset(); },
       "gpu witness probe failed: the CUDA probe reported no device name", "probe_failed"},
      {"no capability", [](auto& in) { in.probe->compute_capability.reset(); },
       "gpu witness probe failed: the CUDA probe reported no compute capability", "probe_failed"},
      {"no load_after", [](auto& in) { in.load_after.reset(); in.forward_pass_dimension.reset(); },
       "the load_after observation is missing", "missing_sample"},
      {"no forward pass", [](auto& in) { in.forward_pass_dimension.reset(); },
       "the forward_pass observation is missing", "missing_sample"},
      {"total changed", [](auto& in) { in.load_after->total_bytes = 9001; },
       "gpu witness probe failed: total device memory changed between samples: 9000 then 9001", "probe_failed"},
      {"383 dimensions before the deltas", [](auto& in) { in.forward_pass_dimension = 383; in.load_after->free_bytes = 6000; },
       "gpu witness probe failed: the forward pass produced 383 dimensions, expected 384", "probe_failed"},
      {"control did not move", [](auto& in) { in.control_allocation->free_after_bytes = 6950; },
       "control allocation of 100 bytes moved the counter by only 50; the load delta is unattributable",
       "control_allocation_not_observed"},
      {"free memory rose", [](auto& in) { in.load_after->free_bytes = 5500; },
       "allocation delta -500 is below the declared floor 1000", "insufficient_delta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = good_inputs();
    c.change(in);
    auto got = evaluate_allocation_witness(std::move(in));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().code_word(), c.code);
  }
  auto witness = evaluate_allocation_witness(good_inputs());
  ASSERT_TRUE(witness.has_value()) << witness.error().message();
  // The witness reports the probe's UUID as given, not the normalised form used for the
  // comparison.
  EXPECT_EQ(witness->device_uuid, "gpu-abc");
  EXPECT_EQ(witness->device_name, "Orin");
  EXPECT_TRUE(witness->delta_bytes == 1000);
  EXPECT_TRUE(witness->control_delta_bytes == 200);
  EXPECT_EQ(witness->control_block_count, 2u);
  EXPECT_EQ(witness->total_bytes, 9000u);
  EXPECT_EQ(witness->embedded_vector_dim, 384u);
}

TEST(GpuWitnessEvaluation, NormalisesUuids) {
  // Trimming covers Unicode spaces and separators as well as ASCII. One leading "GPU-" is removed
  // regardless of case, and only ASCII letters are lowered, so É survives unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  GPU-ABC ", "abc"}, {"gpu-", ""}, {"\u3000GPU-Ab-\u00c9\u2028", "ab-\u00c9"}, {"GPU-gpu-x", "gpu-x"}, {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_cuda_uuid(in), want) << in;
  EXPECT_EQ(int128_text(-(static_cast<__int128>(1) << 100)), "-1267650600228229401496703205376");
}

// ---- whole runs -----------------------------------------------------------------------

class FixedEmbedder final : public Embedder {
 public:
  // Yields a zero vector of the given size, only for the witness text, so a run that embeds any
  // other text fails.
  explicit FixedEmbedder(size_t dim) : dim_(dim) {}
  EmbedderIdentity identity() const override { return default_embedder_identity(); }
  std::expected<Vector, EmbedderError> embed(std::string_view text) const override {
    if (text != kWitnessText) return std::unexpected(EmbedderError::failed("unexpected text"));
    return Vector(dim_, 0.0f);
  }

 private:
  size_t dim_;
};

TEST_F(WitnessDriver, RunsMeasureTheLoadBetweenHeldControlBlocks) {
  const uint64_t gib = 1ull << 30;
  DeviceResolution on_cuda;
  // This UUID is the scripted driver's bytes in the attested format, so the probe correlates with
  // the retained device.
  on_cuda.effective_device = CudaDeviceInfo{0, "GPU-ab000102-0304-0506-0708-090a0b0c0d0e", "Orin", std::nullopt,
                                            "8.7", std::nullopt};
  WitnessEnvironment env;
  env.resolve = [&] { return std::expected<DeviceResolution, EmbedDevicePolicyError>(on_cuda); };
  env.driver = &api;
  env.fetch = [] { return loader::LoadResult(loader::LoadedWeights{}); };
  // Stays -1 if build never runs. Otherwise it holds the number of control blocks allocated at the
  // moment the model was built.
  int built_with_blocks_held = -1;
  env.build = [&](loader::LoadedWeights, const RetainedCudaDevice&) -> std::expected<SharedEmbedder, EmbedderLoadError> {
    built_with_blocks_held = driver.allocated;
    return std::make_shared<FixedEmbedder>(384);
  };
  // baseline, after block 1, load_before, load_after.
  driver.free_values = {16 * gib, 15 * gib, 15 * gib, 15 * gib - 100 * (1ull << 20)};
  const AllocationWitnessConfig config{0, 64ull << 20, gib, 16};
  auto witness = run_allocation_witness(config, env);
  ASSERT_TRUE(witness.has_value()) << witness.error().message();
  // One held block at build time shows the control block is kept across the model load, not
  // released before it.
  EXPECT_EQ(built_with_blocks_held, 1);
  EXPECT_TRUE(witness->delta_bytes == static_cast<__int128>(100) * (1 << 20));
  EXPECT_EQ(witness->control_block_count, 1u);
  EXPECT_EQ(witness->device_ordinal_actual, 0u);

  // The pieces' failures, each reported with what was not shown.
  struct Case {
    std::string name;
    std::function<void(WitnessEnvironment&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"policy refused", [](auto& e) {
         e.resolve = [] {
           return std::expected<DeviceResolution, EmbedDevicePolicyError>(
               std::unexpected(EmbedDevicePolicyError{DevicePolicyErrorRecord::invalid_policy("gpu")}));
         };
       }, "gpu witness probe failed: invalid KORVANE_EMBED_DEVICE=\"gpu\"; expected auto, cpu, or cuda:N"},
      {"cpu policy", [](auto& e) {
         e.resolve = [] { return std::expected<DeviceResolution, EmbedDevicePolicyError>(DeviceResolution{}); };
       }, "gpu witness resolved to CPU (unspecified); no witness was written"},
      {"files unavailable", [](auto& e) {
         e.fetch = [] {
           return loader::LoadResult(std::unexpected(EmbedderLoadError::NetworkUnavailable{3, "refused"}));
         };
       }, "gpu witness probe failed: network unavailable after 3 attempts: refused"},
      {"model cannot be built", [](auto& e) {
         e.build = [](loader::LoadedWeights, const RetainedCudaDevice&) -> std::expected<SharedEmbedder, EmbedderLoadError> {
           return std::unexpected(EmbedderLoadError::ModelDeserialize{"no room"});
         };
       }, "gpu witness probe failed: model deserialize: no room"},
      {"short forward pass", [](auto& e) {
         e.build = [](loader::LoadedWeights, const RetainedCudaDevice&) -> std::expected<SharedEmbedder, EmbedderLoadError> {
           return std::make_shared<FixedEmbedder>(383);
         };
       }, "gpu witness probe failed: the forward pass produced 383 dimensions, expected 384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Readings are reloaded for every case because each run consumes them.
    driver.free_values = {16 * gib, 15 * gib, 15 * gib, 14 * gib};
    // Each case changes a copy, so one case's broken piece never leaks into the next.
    WitnessEnvironment changed = env;
    c.change(changed);
    auto failed = run_allocation_witness(config, changed);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

TEST(GpuWitnessRun, ThisBuildResolvesToTheCpu) {
  // In this build an explicit cpu policy gives reason "unspecified", while auto falls back with
  // cuda_not_compiled. Either way no witness is produced.
  auto cpu = run_default_embedder_allocation_witness({0, 1, 1, 1}, process::Environment({"KORVANE_EMBED_DEVICE=cpu"}));
  auto automatic =
      run_default_embedder_allocation_witness({0, 1, 1, 1}, process::Environment({"KORVANE_EMBED_DEVICE=auto"}));
  ASSERT_FALSE(cpu.has_value());
  EXPECT_EQ(cpu.error().message(), "gpu witness resolved to CPU (unspecified); no witness was written");
  ASSERT_FALSE(automatic.has_value());
  EXPECT_EQ(automatic.error().message(), "gpu witness resolved to CPU (cuda_not_compiled); no witness was written");
}

}  // namespace
}  // namespace korvane
