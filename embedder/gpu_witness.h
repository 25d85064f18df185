// The GPU allocation witness: evidence, at engine open, that the default embedder's
// weights were placed in the memory of the CUDA device the embed policy chose. Free
// device memory is sampled around loading a private copy of the model, after the counter
// has been calibrated with control blocks of known size (so a drop can be attributed to
// the load). The run ends in a GpuAllocationWitness or a GpuWitnessError naming what was
// not shown; device memory it takes is returned on every path.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "embedder-api/embedder.h"
#include "embedder/cuda_driver.h"
#include "embedder/device_types.h"
#include "embedder/embedder_load_error.h"
#include "embedder/gpu_witness_types.h"
#include "embedder/loader.h"

namespace korvane {

inline constexpr const char* kWitnessText = "korvane tegra gpu allocation witness";
inline constexpr uint64_t kWitnessDimension = 384;

struct AllocationWitnessConfig {
  uint64_t requested_ordinal = 0;
  uint64_t delta_floor_bytes = 0;
  uint64_t control_block_bytes = 0;
  uint64_t max_control_blocks = 0;
};

struct GpuMemorySample {
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
};

enum class WitnessObservation : uint8_t { LoadBefore, LoadAfter, ControlAllocation, ForwardPass };
const char* witness_observation_word(WitnessObservation observation);  // "load_before", ...

class GpuWitnessError {
 public:
  enum class Kind : uint8_t {
    ResolvedToCpu,
    NoCudaContext,
    OrdinalMismatch,
    UuidMismatch,
    MissingObservation,
    InsufficientDelta,
    ControlAllocationNotObserved,
    ProbeFailed,
  };
  Kind kind = Kind::ProbeFailed;
  std::string text;           // ResolvedToCpu: reason code word; NoCudaContext, ProbeFailed: message
  std::string other_text;     // UuidMismatch: probed, then retained (text)
  uint64_t requested = 0;     // OrdinalMismatch
  uint64_t retained = 0;      // OrdinalMismatch
  __int128 delta = 0;         // InsufficientDelta, ControlAllocationNotObserved
  uint64_t bytes = 0;         // InsufficientDelta: the floor; ControlAllocationNotObserved: the block size
  WitnessObservation observation = WitnessObservation::LoadBefore;

  static GpuWitnessError resolved_to_cpu(std::string code_word) { return {Kind::ResolvedToCpu, std::move(code_word)}; }
  static GpuWitnessError no_cuda_context(std::string message) { return {Kind::NoCudaContext, std::move(message)}; }
  static GpuWitnessError probe_failed(std::string message) { return {Kind::ProbeFailed, std::move(message)}; }
  static GpuWitnessError ordinal_mismatch(uint64_t requested, uint64_t retained);
  static GpuWitnessError uuid_mismatch(std::string probed, std::string retained);
  static GpuWitnessError missing(WitnessObservation observation);
  static GpuWitnessError insufficient_delta(__int128 delta, uint64_t floor);
  static GpuWitnessError control_not_observed(__int128 delta, uint64_t block_bytes);

  std::string message() const;
  const char* code_word() const;  // "cpu_fallback", "no_cuda_context", ...
};

std::string int128_text(__int128 value);

template <class T>
using WitnessResult = std::expected<T, GpuWitnessError>;

class GpuMemorySampler {
 public:
  virtual ~GpuMemorySampler() = default;
  virtual WitnessResult<GpuMemorySample> sample() = 0;
};

class GpuControlAllocator {
 public:
  virtual ~GpuControlAllocator() = default;
  virtual WitnessResult<void> allocate(uint64_t bytes) = 0;
  virtual void release() = 0;
};

// cuMemGetInfo_v2 on the calling thread's current context.
class CudaDriverMemorySampler final : public GpuMemorySampler {
 public:
  explicit CudaDriverMemorySampler(const CudaDriverApi& api) : api_(api) {}
  WitnessResult<GpuMemorySample> sample() override;

 private:
  const CudaDriverApi& api_;
};

// Blocks from cuMemAlloc_v2, each filled with 0xA5 and synchronised; released (in
// allocation order) by release() and when dropped.
class CudaDriverControlAllocator final : public GpuControlAllocator {
 public:
  explicit CudaDriverControlAllocator(const CudaDriverApi& api) : api_(api) {}
  ~CudaDriverControlAllocator() override { release(); }
  CudaDriverControlAllocator(const CudaDriverControlAllocator&) = delete;
  CudaDriverControlAllocator& operator=(const CudaDriverControlAllocator&) = delete;
  WitnessResult<void> allocate(uint64_t bytes) override;
  void release() override;
  size_t held() const { return pointers_.size(); }

 private:
  const CudaDriverApi& api_;
  std::vector<CudaDriverApi::DevicePointer> pointers_;
};

struct ControlAllocationObservation {
  uint64_t request_bytes = 0;
  uint64_t block_count = 0;
  uint64_t free_before_bytes = 0;
  uint64_t free_after_bytes = 0;
};

// Allocates blocks until one alone drops free memory by at least its size (blocks stay
// held); otherwise releases them and fails with the largest drop seen.
WitnessResult<ControlAllocationObservation> observe_control_allocation(GpuMemorySampler& sampler,
                                                                       GpuControlAllocator& allocator,
                                                                       uint64_t block_bytes, uint64_t most);

// The device the encoder library opened for the witness: its primary context is retained
// and current on the opening thread until this is dropped.
class RetainedCudaDevice {
 public:
  RetainedCudaDevice(const CudaDriverApi* api, int device, uint64_t ordinal, std::string uuid)
      : api_(api), device_(device), ordinal_(ordinal), uuid_(std::move(uuid)) {}
  RetainedCudaDevice(RetainedCudaDevice&& other) noexcept;
  RetainedCudaDevice& operator=(RetainedCudaDevice&&) = delete;
  RetainedCudaDevice(const RetainedCudaDevice&) = delete;
  ~RetainedCudaDevice();

  uint64_t ordinal() const { return ordinal_; }
  const std::string& uuid() const { return uuid_; }
  void set_uuid(std::string uuid) { uuid_ = std::move(uuid); }

 private:
  const CudaDriverApi* api_ = nullptr;  // nullptr once moved from
  int device_ = 0;
  uint64_t ordinal_ = 0;
  std::string uuid_;
};

// Opens device N, checks where the allocation landed, allocates one zeroed float and
// reads the device's UUID. Failures are DeviceUnavailable { "cuda:N", reason }.
std::expected<RetainedCudaDevice, EmbedderLoadError> attest_retained_cuda_device(const CudaDriverApi& api,
                                                                                 uint64_t ordinal);

struct AllocationWitnessInputs {
  std::optional<GpuMemorySample> load_before;
  std::optional<GpuMemorySample> load_after;
  std::optional<ControlAllocationObservation> control_allocation;
  std::optional<uint64_t> forward_pass_dimension;
  std::string retained_uuid;
  std::optional<CudaDeviceInfo> probe;
  uint64_t requested_ordinal = 0;
  uint64_t retained_ordinal = 0;
  uint64_t delta_floor_bytes = 0;
  std::optional<DeviceFallbackReason> reason;
};

WitnessResult<GpuAllocationWitness> evaluate_allocation_witness(AllocationWitnessInputs inputs);

// Trims Unicode white space, lower-cases ASCII letters and drops a leading "gpu-".
std::string normalize_cuda_uuid(std::string_view uuid);

// The pieces a run uses; the defaults are the real policy, driver, loader and embedder,
// the policy and the loader reading `settings` (a copy of the environment).
struct WitnessEnvironment {
  std::function<std::expected<DeviceResolution, EmbedDevicePolicyError>()> resolve;
  const CudaDriverApi* driver = nullptr;  // nullptr: the process's driver (absent: probe failure)
  std::function<loader::LoadResult()> fetch;
  std::function<std::expected<SharedEmbedder, EmbedderLoadError>(loader::LoadedWeights, const RetainedCudaDevice&)>
      build;
  static WitnessEnvironment real(const process::Environment& settings);
};

WitnessResult<GpuAllocationWitness> run_default_embedder_allocation_witness(const AllocationWitnessConfig& config,
                                                                           const process::Environment& settings);
WitnessResult<GpuAllocationWitness> run_allocation_witness(const AllocationWitnessConfig& config,
                                                           const WitnessEnvironment& environment);

}  // namespace korvane
