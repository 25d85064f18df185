/*
 * Produces a GPU allocation witness, a record showing that loading the default embedder took
 * memory on a chosen CUDA device. run_allocation_witness resolves the device policy, retains and
 * checks the device through the driver and fetches the weights. It then proves with control
 * allocations that the free-memory counter moves, samples free memory around building the
 * embedder, and runs one embedding. evaluate_allocation_witness then checks all observations in a
 * fixed order and returns either the witness or the first failed check as a GpuWitnessError.
 * WitnessEnvironment supplies the resolve, fetch and build steps and an optional driver table,
 * which the run uses in place of the process driver.
 */
#include "embedder/gpu_witness.h"

#include <array>
#include <cstring>
#include <utility>

#include "embedder/bge_embedder.h"
#include "embedder/cuda_device_provider.h"
#include "embedder/device_policy.h"
#include "embedder/device_policy_defaults.h"

namespace korvane {

// ---- errors ---------------------------------------------------------------------------

const char* witness_observation_word(WitnessObservation observation) {
  // Values outside the four enumerators fall back to "load_before".
  switch (observation) {
    case WitnessObservation::LoadBefore: return "load_before";
    case WitnessObservation::LoadAfter: return "load_after";
    case WitnessObservation::ControlAllocation: return "control_allocation";
    case WitnessObservation::ForwardPass: return "forward_pass";
  }
  return "load_before";
}

std::string int128_text(__int128 value) {
  // Zero is handled first because the loop below writes no digit for it.
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Negation is done on the unsigned type, so the most negative value does not overflow. -42 gives
  // magnitude 42, then "42", then "-42".
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  std::string digits;
  while (magnitude > 0) {
    // Digits come out least significant first, so each one is inserted at the front.
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  return negative ? "-" + digits : digits;
}

GpuWitnessError GpuWitnessError::ordinal_mismatch(uint64_t requested, uint64_t retained) {
  GpuWitnessError e{Kind::OrdinalMismatch};
  e.requested = requested;
  e.retained = retained;
  return e;
}
GpuWitnessError GpuWitnessError::uuid_mismatch(std::string probed, std::string retained) {
  // The probed UUID goes in text and the retained one in other_text; message() prints both.
  GpuWitnessError e{Kind::UuidMismatch, std::move(probed)};
  e.other_text = std::move(retained);
  return e;
}
GpuWitnessError GpuWitnessError::missing(WitnessObservation observation) {
  GpuWitnessError e{Kind::MissingObservation};
  e.observation = observation;
  return e;
}
GpuWitnessError GpuWitnessError::insufficient_delta(__int128 delta, uint64_t floor) {
  GpuWitnessError e{Kind::InsufficientDelta};
  e.delta = delta;
  // bytes holds the floor here, and the control block size for ControlAllocationNotObserved.
  e.bytes = floor;
  return e;
}
GpuWitnessError GpuWitnessError::control_not_observed(__int128 delta, uint64_t block_bytes) {
  GpuWitnessError e{Kind::ControlAllocationNotObserved};
  e.delta = delta;
  e.bytes = block_bytes;
  return e;
}

std::string GpuWitnessError::message() const {
  switch (kind) {
    // Each kind reads only the fields its factory set; text is shared by several kinds.
    case Kind::ResolvedToCpu: return "gpu witness resolved to CPU (" + text + "); no witness was written";
    case Kind::NoCudaContext: return "gpu memory was sampled with no current CUDA context: " + text;
    case Kind::OrdinalMismatch:
      return "the witness requested cuda:" + std::to_string(requested) + " but the encoder library retained cuda:" +
             std::to_string(retained);
    case Kind::UuidMismatch: return "probed device UUID " + text + " does not correlate with retained " + other_text;
    case Kind::MissingObservation: return std::string("the ") + witness_observation_word(observation) + " observation is missing";
    case Kind::InsufficientDelta:
      return "allocation delta " + int128_text(delta) + " is below the declared floor " + std::to_string(bytes);
    case Kind::ControlAllocationNotObserved:
      return "control allocation of " + std::to_string(bytes) + " bytes moved the counter by only " +
             int128_text(delta) + "; the load delta is unattributable";
    case Kind::ProbeFailed: return "gpu witness probe failed: " + text;
  }
  return text;
}

const char* GpuWitnessError::code_word() const {
  static constexpr const char* kWords[] = {"cpu_fallback",       "no_cuda_context",    "ordinal_mismatch",
                                           "uuid_mismatch",      "missing_sample",     "insufficient_delta",
                                           "control_allocation_not_observed", "probe_failed"};
  // Indexed by the kind's position, so these eight words must follow the order of Kind's
  // enumerators.
  return kWords[static_cast<size_t>(kind)];
}

// ---- driver sampler and allocator -----------------------------------------------------

namespace {

GpuWitnessError driver_failure(int status, const CudaDriverApi& api) {
  // An invalid-context status gets its own kind; every other status becomes probe_failed with its
  // number and text.
  if (status == kCudaErrorInvalidContext) return GpuWitnessError::no_cuda_context(cuda_status_text(status, &api));
  return GpuWitnessError::probe_failed("CUDA driver status " + std::to_string(status) + ": " +
                                       cuda_status_text(status, &api));
}

}  // namespace

WitnessResult<GpuMemorySample> CudaDriverMemorySampler::sample() {
  size_t free = 0;
  size_t total = 0;
  // Free and total bytes are read through the driver's memory-info call; any non-success status
  // ends the sample.
  if (int status = api_.mem_get_info(&free, &total); status != kCudaSuccess) {
    return std::unexpected(driver_failure(status, api_));
  }
  return GpuMemorySample{free, total};
}

WitnessResult<void> CudaDriverControlAllocator::allocate(uint64_t bytes) {
  CudaDriverApi::DevicePointer pointer = 0;
  if (int status = api_.mem_alloc(&pointer, bytes); status != kCudaSuccess) {
    return std::unexpected(driver_failure(status, api_));
  }
  // The pointer is recorded right after allocation, so release() frees it even if the memset or
  // synchronisation below fails.
  pointers_.push_back(pointer);
  // The block is written and the context synchronised before returning, so the next sample is
  // taken after that work has finished.
  if (int status = api_.memset_d8(pointer, 0xA5, bytes); status != kCudaSuccess) {
    return std::unexpected(driver_failure(status, api_));
  }
  if (int status = api_.context_synchronize(); status != kCudaSuccess) {
    return std::unexpected(driver_failure(status, api_));
  }
  return {};
}

void CudaDriverControlAllocator::release() {
  // Status codes of mem_free are not checked. Clearing the list makes a second release a no-op.
  for (auto pointer : pointers_) api_.mem_free(pointer);
  pointers_.clear();
}

WitnessResult<ControlAllocationObservation> observe_control_allocation(GpuMemorySampler& sampler,
                                                                       GpuControlAllocator& allocator,
                                                                       uint64_t block_bytes, uint64_t most) {
  // Every failure path frees the blocks allocated so far. On success they stay allocated until the
  // caller calls release().
  auto fail = [&](GpuWitnessError error) -> WitnessResult<ControlAllocationObservation> {
    allocator.release();
    return std::unexpected(std::move(error));
  };
  auto baseline = sampler.sample();
  if (!baseline) return fail(std::move(baseline.error()));
  uint64_t before = baseline->free_bytes;
  __int128 best = 0;
  // Allocates up to `most` blocks and compares each sample with the previous one, not with the
  // baseline. With 64 MiB blocks, if the first allocation leaves free bytes unchanged and the
  // second drops them by 64 MiB, the result has block_count 2 and free_before set to the free
  // bytes after the first block.
  for (uint64_t i = 1; i <= most; ++i) {
    if (auto allocated = allocator.allocate(block_bytes); !allocated) return fail(std::move(allocated.error()));
    auto now = sampler.sample();
    if (!now) return fail(std::move(now.error()));
    // The subtraction is done in 128 bits, so a rise in free bytes gives a negative delta instead
    // of wrapping.
    const __int128 delta = static_cast<__int128>(before) - static_cast<__int128>(now->free_bytes);
    if (delta >= static_cast<__int128>(block_bytes)) {
      return ControlAllocationObservation{block_bytes, i, before, now->free_bytes};
    }
    // best keeps the largest delta seen, for the error when no single step reaches a block.
    best = std::max(best, delta);
    before = now->free_bytes;
  }
  // With most == 0 the loop never runs, and the error reports a best delta of 0.
  return fail(GpuWitnessError::control_not_observed(best, block_bytes));
}

// ---- attestation ----------------------------------------------------------------------

RetainedCudaDevice::RetainedCudaDevice(RetainedCudaDevice&& other) noexcept
    : api_(std::exchange(other.api_, nullptr)),
      device_(other.device_),
      ordinal_(other.ordinal_),
      uuid_(std::move(other.uuid_)) {}

RetainedCudaDevice::~RetainedCudaDevice() {
  // A moved-from object has a null api_ and releases nothing.
  if (api_ == nullptr) return;
  CudaDriverApi::Context popped = nullptr;
  // The context is popped first and the primary context released second, undoing
  // attest_retained_cuda_device's retain-then-push. The popped handle is ignored.
  api_->context_pop(&popped);
  api_->primary_context_release(device_);
}

std::expected<RetainedCudaDevice, EmbedderLoadError> attest_retained_cuda_device(const CudaDriverApi& api,
                                                                                 uint64_t ordinal) {
  const std::string requested = "cuda:" + std::to_string(ordinal);
  auto unavailable = [&](std::string reason) {
    return std::unexpected(EmbedderLoadError::DeviceUnavailable{requested, std::move(reason)});
  };
  auto classified = [&](int status) { return unavailable(classify_cuda_driver_error(status, &api).to_string()); };
  // device_get takes an int, so ordinals above INT32_MAX are refused before the narrowing cast.
  if (ordinal > static_cast<uint64_t>(INT32_MAX)) return unavailable("the encoder library has no device " + requested);

  // Open the device as the encoder library does: its primary context, made current.
  CudaDriverApi::Device device = 0;
  if (int status = api.init(0); status != kCudaSuccess) return classified(status);
  if (int status = api.device_get(&device, static_cast<int>(ordinal)); status != kCudaSuccess) {
    return classified(status);
  }
  CudaDriverApi::Context context = nullptr;
  if (int status = api.primary_context_retain(&context, device); status != kCudaSuccess) return classified(status);
  if (int status = api.context_push(context); status != kCudaSuccess) {
    // A failed push must release the retained context here, because no RetainedCudaDevice owns it
    // yet.
    api.primary_context_release(device);
    return classified(status);
  }
  // From here on, any return destroys `retained`, which pops and releases the context. Its UUID
  // stays empty until set below.
  RetainedCudaDevice retained(&api, device, ordinal, {});

  // One zeroed float on it.
  CudaDriverApi::DevicePointer pointer = 0;
  // Allocating and clearing one float checks that the current context can do device work. The
  // float is freed whatever the clear returned.
  if (int status = api.mem_alloc(&pointer, sizeof(float)); status != kCudaSuccess) return classified(status);
  const int cleared = api.memset_d8(pointer, 0, sizeof(float));
  api.mem_free(pointer);
  if (cleared != kCudaSuccess) return classified(cleared);

  CudaDriverApi::Uuid uuid = {};
  if (int status = api.device_get_uuid(&uuid, device); status != kCudaSuccess) return classified(status);
  std::array<unsigned char, 16> bytes{};
  // The driver's 16 UUID bytes are copied into an array for format_cuda_uuid.
  std::memcpy(bytes.data(), uuid.bytes, bytes.size());
  retained.set_uuid(format_cuda_uuid(bytes));
  return retained;
}

// ---- evaluation -----------------------------------------------------------------------

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `at` and its length; a malformed byte reads as itself (not space).
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  // Length is read from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4, and
  // anything else gives 1. "\xE3\x80\x80" decodes over 3 bytes to 0x3000.
  const size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A non-ASCII byte read alone, or a sequence cut off by the end, yields 0xFFFD with length 1.
  // That value is outside the white-space set, so it is kept.
  if (length == 1 || at + length > s.size()) return {b < 0x80 ? b : 0xFFFD, 1};
  // 0x7F >> length keeps the lead byte's payload bits: 0x1F for 2, 0x0F for 3 and 0x07 for 4. For
  // E3 this gives 3, then 0xC0, then 0x3000.
  char32_t c = b & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return {c, length};
}

}  // namespace

std::string normalize_cuda_uuid(std::string_view uuid) {
  // Leading white space.
  size_t start = 0;
  while (start < uuid.size()) {
    auto [c, n] = decode_at(uuid, start);
    if (!is_white_space(c)) break;
    start += n;
  }
  // Trailing white space: walk the code points, remembering where the last non-space ends.
  size_t end = start;
  // end starts at start, so an all-white-space input yields an empty string.
  for (size_t at = start; at < uuid.size();) {
    auto [c, n] = decode_at(uuid, at);
    at += n;
    if (!is_white_space(c)) end = at;
  }
  std::string out(uuid.substr(start, end - start));
  for (char& ch : out) {
    // Only ASCII letters are lower-cased; other bytes are kept as they are.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // The prefix is removed after lower-casing, so "  GPU-AbC\n" becomes "abc".
  if (out.starts_with("gpu-")) out.erase(0, 4);
  return out;
}

WitnessResult<GpuAllocationWitness> evaluate_allocation_witness(AllocationWitnessInputs in) {
  using E = GpuWitnessError;
  // No probe means the resolution chose the CPU. The fallback reason's code word, or
  // "unspecified", goes into the error.
  if (!in.probe) return std::unexpected(E::resolved_to_cpu(in.reason ? fallback_reason_code_word(*in.reason) : "unspecified"));
  const CudaDeviceInfo& probe = *in.probe;
  // The probed, requested and retained ordinals must all agree; the error reports only the
  // requested and retained ones.
  if (probe.ordinal != in.requested_ordinal || in.requested_ordinal != in.retained_ordinal) {
    return std::unexpected(E::ordinal_mismatch(in.requested_ordinal, in.retained_ordinal));
  }
  if (!probe.uuid) return std::unexpected(E::probe_failed("the CUDA probe reported no device UUID"));
  // The UUIDs are compared after normalisation, so case, surrounding white space and a "GPU-"
  // prefix do not matter. The witness keeps the probe's UUID as reported.
  if (normalize_cuda_uuid(*probe.uuid) != normalize_cuda_uuid(in.retained_uuid)) {
    return std::unexpected(E::uuid_mismatch(*probe.uuid, in.retained_uuid));
  }
  if (!probe.name) return std::unexpected(E::probe_failed("the CUDA probe reported no device name"));
  if (!probe.compute_capability) return std::unexpected(E::probe_failed("the CUDA probe reported no compute capability"));
  // Missing observations are reported in this order, and only the first one found.
  if (!in.load_before) return std::unexpected(E::missing(WitnessObservation::LoadBefore));
  if (!in.load_after) return std::unexpected(E::missing(WitnessObservation::LoadAfter));
  if (!in.control_allocation) return std::unexpected(E::missing(WitnessObservation::ControlAllocation));
  if (!in.forward_pass_dimension) return std::unexpected(E::missing(WitnessObservation::ForwardPass));
  // Both load samples must report the same total before their free bytes are compared.
  if (in.load_before->total_bytes != in.load_after->total_bytes) {
    return std::unexpected(E::probe_failed("total device memory changed between samples: " +
                                           std::to_string(in.load_before->total_bytes) + " then " +
                                           std::to_string(in.load_after->total_bytes)));
  }
  if (*in.forward_pass_dimension != kWitnessDimension) {
    return std::unexpected(E::probe_failed("the forward pass produced " + std::to_string(*in.forward_pass_dimension) +
                                           " dimensions, expected " + std::to_string(kWitnessDimension)));
  }
  const auto& control = *in.control_allocation;
  // The control delta is recomputed from the recorded free counts, so inputs built outside
  // observe_control_allocation must meet the same bar.
  const __int128 control_delta =
      static_cast<__int128>(control.free_before_bytes) - static_cast<__int128>(control.free_after_bytes);
  if (control_delta < static_cast<__int128>(control.request_bytes)) {
    return std::unexpected(E::control_not_observed(control_delta, control.request_bytes));
  }
  // With 8000 MiB free before and 7500 MiB after, the delta is 500 MiB, which passes a 400 MiB
  // floor. If free memory grew, the delta is negative and fails any floor.
  const __int128 delta =
      static_cast<__int128>(in.load_before->free_bytes) - static_cast<__int128>(in.load_after->free_bytes);
  if (delta < static_cast<__int128>(in.delta_floor_bytes)) {
    return std::unexpected(E::insufficient_delta(delta, in.delta_floor_bytes));
  }
  return GpuAllocationWitness{
      .device_ordinal_requested = in.requested_ordinal,
      .device_ordinal_actual = in.retained_ordinal,
      .device_uuid = *probe.uuid,
      .device_name = *probe.name,
      .compute_capability = *probe.compute_capability,
      .free_before_bytes = in.load_before->free_bytes,
      .free_after_bytes = in.load_after->free_bytes,
      .total_bytes = in.load_before->total_bytes,
      .delta_bytes = delta,
      .delta_floor_bytes = in.delta_floor_bytes,
      .control_allocation_request_bytes = control.request_bytes,
      .control_block_count = control.block_count,
      .control_free_before_bytes = control.free_before_bytes,
      .control_free_after_bytes = control.free_after_bytes,
      .control_delta_bytes = control_delta,
      .embedded_vector_dim = kWitnessDimension,
  };
}

// ---- the run --------------------------------------------------------------------------

WitnessEnvironment WitnessEnvironment::real(const process::Environment& settings) {
  WitnessEnvironment env;
  // The lambdas capture a copy of settings, so the environment does not depend on the caller's
  // object staying alive.
  env.resolve = [settings] {
    return resolve_embed_device_policy_from_env(settings, kCudaSupportCompiled, BgeCudaProvider{});
  };
  env.fetch = [settings] { return loader::load_pinned_default_embedder(settings); };
  env.build = [](loader::LoadedWeights weights,
                 const RetainedCudaDevice& device) -> std::expected<SharedEmbedder, EmbedderLoadError> {
    // The model is placed on the retained device's ordinal.
    auto embedder = BgeEmbedder::from_weights_on_device(std::move(weights), ModelDevice{device.ordinal()});
    if (!embedder) return std::unexpected(std::move(embedder.error()));
    return SharedEmbedder(std::move(*embedder));
  };
  return env;
}

WitnessResult<GpuAllocationWitness> run_default_embedder_allocation_witness(const AllocationWitnessConfig& config,
                                                                           const process::Environment& settings) {
  return run_allocation_witness(config, WitnessEnvironment::real(settings));
}

WitnessResult<GpuAllocationWitness> run_allocation_witness(const AllocationWitnessConfig& config,
                                                           const WitnessEnvironment& env) {
  using E = GpuWitnessError;
  auto resolution = env.resolve();
  // A refused policy is reported as probe_failed carrying the refusal's message.
  if (!resolution) return std::unexpected(E::probe_failed(resolution.error().message()));
  // A CPU resolution stops the run before the driver is touched.
  if (!resolution->effective_device) {
    return std::unexpected(
        E::resolved_to_cpu(resolution->reason ? fallback_reason_code_word(*resolution->reason) : "unspecified"));
  }
  const CudaDeviceInfo probe = *resolution->effective_device;

  // An injected driver table takes precedence; otherwise the process-wide driver is loaded, and
  // its load error is reported.
  const CudaDriverApi* api = env.driver;
  if (api == nullptr) {
    const auto& driver = process_cuda_driver();
    if (!driver) return std::unexpected(E::probe_failed(driver.error().to_string()));
    api = &driver->api();
  }
  // The ordinal retained is the one from the config, not the one from the resolution; the
  // evaluation checks that they agree.
  auto retained = attest_retained_cuda_device(*api, config.requested_ordinal);
  if (!retained) return std::unexpected(E::probe_failed(retained.error().message()));
  auto weights = env.fetch();
  if (!weights) return std::unexpected(E::probe_failed(weights.error().message()));

  CudaDriverMemorySampler sampler(*api);
  CudaDriverControlAllocator allocator(*api);
  // The control allocation comes before both load samples, and its blocks stay allocated until
  // after the second sample. Both samples therefore include them, and they cancel out of the load
  // delta.
  auto control = observe_control_allocation(sampler, allocator, config.control_block_bytes, config.max_control_blocks);
  if (!control) return std::unexpected(std::move(control.error()));
  auto before = sampler.sample();
  if (!before) return std::unexpected(std::move(before.error()));
  // embedder is declared after retained, so it is destroyed first, while the context is still
  // retained and current.
  auto embedder = env.build(std::move(*weights), *retained);
  if (!embedder) return std::unexpected(E::probe_failed(embedder.error().message()));
  auto after = sampler.sample();
  if (!after) return std::unexpected(std::move(after.error()));
  // The control blocks are freed only after the "after" sample, which keeps them equal in both
  // samples.
  allocator.release();
  // One forward pass on the witness text; its length is checked against kWitnessDimension.
  auto vector = (*embedder)->embed(kWitnessText);
  if (!vector) return std::unexpected(E::probe_failed(vector.error().to_string()));

  // Earlier failures return their own errors, so evaluation sees only a complete run, apart from
  // the checks it performs itself.
  return evaluate_allocation_witness(AllocationWitnessInputs{
      .load_before = *before,
      .load_after = *after,
      .control_allocation = *control,
      .forward_pass_dimension = vector->size(),
      .retained_uuid = retained->uuid(),
      .probe = probe,
      .requested_ordinal = config.requested_ordinal,
      .retained_ordinal = retained->ordinal(),
      .delta_floor_bytes = config.delta_floor_bytes,
      .reason = resolution->reason,
  });
}

}  // namespace korvane
