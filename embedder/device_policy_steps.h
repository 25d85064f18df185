// The steps that the embedder's and the cross-encoder's device policies share: the
// policy syntax, reading the policy text from the environment, the attestation of a
// probe, and the resolution of "cpu" and "cuda:N" (which the two policies resolve alike).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedder/cuda_provider.h"
#include "embedder/device_types.h"
#include "platform/process/environment.h"

namespace korvane::device_policy_steps {

// "auto", "cpu" or "cuda:N" matched exactly (case-sensitive, no trimming); N is one or
// more ASCII digits (leading zeros allowed) whose value fits in 64 bits. Anything else
// is nullopt.
std::optional<DevicePolicy> parse_policy_text(std::string_view text);

// The value of `variable` in `environment`, or "auto" when it is unset or not valid UTF-8.
// A set value, the empty text included, is returned unchanged.
std::string policy_text_from_env(const process::Environment& environment, const char* variable);

// A probe is attested when it reports a UUID, its ordinal is the chosen one and its UUID
// equals the enumerated device's UUID byte for byte.
bool probe_attested(const CudaDeviceInfo& probed, const CudaVisibleDevice& enumerated);

// The CPU as the effective device.
DeviceResolutionRecord cpu_resolution(DevicePolicy policy, bool cuda_compiled,
                                      std::vector<CudaVisibleDevice> visible,
                                      std::optional<DeviceFallbackReason> reason);

// The probed CUDA device as the effective device.
DeviceResolutionRecord cuda_resolution(DevicePolicy policy, bool cuda_compiled, CudaDeviceInfo probed,
                                       std::vector<CudaVisibleDevice> visible);

// "cuda:N": device N attested, or an error; never the CPU.
std::expected<DeviceResolutionRecord, DevicePolicyErrorRecord> resolve_cuda_ordinal(
    uint64_t ordinal, bool cuda_compiled, const CudaProvider& provider);

// The start of every "auto" resolution: the visible devices, or the CPU resolution when
// CUDA is not compiled in, enumeration fails or nothing is visible.
std::expected<std::vector<CudaVisibleDevice>, DeviceResolutionRecord> visible_devices_for_auto(
    bool cuda_compiled, const CudaProvider& provider);

// A policy text parsed into the model's policy error type.
template <class Error>
std::expected<DevicePolicy, Error> parse_policy(std::string_view text) {
  if (auto policy = parse_policy_text(text)) return *policy;
  return std::unexpected(Error{DevicePolicyErrorRecord::invalid_policy(std::string(text))});
}

// Resolves a policy for one model: "cpu" and "cuda:N" alike for both models, "auto" by
// the model's own rule (`resolve_auto(cuda_compiled, provider)`).
template <class Resolution, class Error, class AutoRule>
std::expected<Resolution, Error> resolve_policy(DevicePolicy policy, bool cuda_compiled, const CudaProvider& provider,
                                                AutoRule resolve_auto) {
  switch (policy.kind) {
    case DevicePolicy::Kind::Cpu:
      return Resolution{cpu_resolution(policy, cuda_compiled, {}, std::nullopt)};
    case DevicePolicy::Kind::Auto:
      return Resolution{resolve_auto(cuda_compiled, provider)};
    case DevicePolicy::Kind::Cuda:
      break;
  }
  auto resolved = resolve_cuda_ordinal(policy.ordinal, cuda_compiled, provider);
  if (!resolved) return std::unexpected(Error{std::move(resolved.error())});
  return Resolution{std::move(*resolved)};
}

}  // namespace korvane::device_policy_steps
