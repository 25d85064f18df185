/*
 * Resolves the cross-encoder's device policy by handing parsing and resolution to the shared
 * device_policy_steps and supplying only its own strategy for "auto". The environment entry point
 * reads the variable's text, parses it, then resolves the parsed policy. Under "auto",
 * resolve_auto probes each visible device in ascending ordinal order and returns a CUDA resolution
 * for the first one that is attested, otherwise a CPU resolution carrying the reason of the last
 * failure.
 */
#include "embedder/reranker_device_policy.h"

#include <algorithm>

#include "embedder/device_policy_steps.h"

namespace korvane {

namespace steps = device_policy_steps;

namespace {

// Auto: every visible device in ascending ordinal order until one is attested.
DeviceResolutionRecord resolve_auto(bool cuda_compiled, const CudaProvider& provider) {
  const auto policy = DevicePolicy::automatic();
  auto visible = steps::visible_devices_for_auto(cuda_compiled, provider);
  if (!visible) return std::move(visible.error());

  // Pointers are sorted rather than the devices, so *visible keeps its listed order and can be
  // moved whole into the resolution; stable_sort keeps equal ordinals in listed order, e.g. listed
  // ordinals 2, 0, 1 are probed as 0, 1, 2.
  std::vector<const CudaVisibleDevice*> order;
  order.reserve(visible->size());
  for (const auto& device : *visible) order.push_back(&device);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->ordinal < b->ordinal; });

  // With no visible devices the loop never runs, so the CPU resolution reports
  // NoVisibleCudaDevice.
  auto last_reason = DeviceFallbackReason::NoVisibleCudaDevice;
  for (const auto* device : order) {
    auto probed = provider.probe_cuda(device->ordinal);
    if (!probed) {
      last_reason = probed.error().fallback_reason();
      continue;
    }
    // A probe that succeeds but does not attest the listed device counts as CudaProbeFailed, and
    // the next device is tried.
    if (!steps::probe_attested(*probed, *device)) {
      last_reason = DeviceFallbackReason::CudaProbeFailed;
      continue;
    }
    return steps::cuda_resolution(policy, true, std::move(*probed), std::move(*visible));
  }
  return steps::cpu_resolution(policy, true, std::move(*visible), last_reason);
}

}  // namespace

std::expected<RerankerDevicePolicy, RerankerDevicePolicyError> parse_reranker_device_policy(
    std::string_view text) {
  return steps::parse_policy<RerankerDevicePolicyError>(text);
}

std::expected<RerankerDeviceResolution, RerankerDevicePolicyError> resolve_reranker_device_policy(
    RerankerDevicePolicy policy, bool cuda_compiled, const CudaProvider& provider) {
  return steps::resolve_policy<RerankerDeviceResolution, RerankerDevicePolicyError>(policy, cuda_compiled, provider,
                                                                                    resolve_auto);
}

std::expected<RerankerDeviceResolution, RerankerDevicePolicyError> resolve_reranker_device_policy_from_env(
    const process::Environment& environment, bool cuda_compiled, const CudaProvider& provider) {
  auto policy = parse_reranker_device_policy(steps::policy_text_from_env(environment, kRerankDeviceVariable));
  if (!policy) return std::unexpected(std::move(policy.error()));
  return resolve_reranker_device_policy(*policy, cuda_compiled, provider);
}

}  // namespace korvane
