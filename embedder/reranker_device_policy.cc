#include "embedder/reranker_device_policy.h"

#include <algorithm>

#include "embedder/device_policy_steps.h"

namespace korvane {

namespace steps = device_policy_steps;

namespace {

// Auto: every visible device in ascending ordinal order until one is attested.
DeviceResolutionRecord resolve_auto(bool cuda_compiled, const CudaProvider& provider) {
  const auto policy = DevicePolicy::automatic();
  if (!cuda_compiled) return steps::cpu_resolution(policy, false, {}, DeviceFallbackReason::CudaNotCompiled);

  auto visible = provider.enumerate_visible_cuda_devices();
  if (!visible) return steps::cpu_resolution(policy, true, {}, visible.error().fallback_reason());
  if (visible->empty()) return steps::cpu_resolution(policy, true, {}, DeviceFallbackReason::NoVisibleCudaDevice);

  std::vector<const CudaVisibleDevice*> order;
  order.reserve(visible->size());
  for (const auto& device : *visible) order.push_back(&device);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->ordinal < b->ordinal; });

  auto last_reason = DeviceFallbackReason::NoVisibleCudaDevice;
  for (const auto* device : order) {
    auto probed = provider.probe_cuda(device->ordinal);
    if (!probed) {
      last_reason = probed.error().fallback_reason();
      continue;
    }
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
  if (auto policy = steps::parse_policy_text(text)) return *policy;
  return std::unexpected(RerankerDevicePolicyError{DevicePolicyErrorRecord::invalid_policy(std::string(text))});
}

std::expected<RerankerDeviceResolution, RerankerDevicePolicyError> resolve_reranker_device_policy(
    RerankerDevicePolicy policy, bool cuda_compiled, const CudaProvider& provider) {
  switch (policy.kind) {
    case DevicePolicy::Kind::Cpu:
      return RerankerDeviceResolution{steps::cpu_resolution(policy, cuda_compiled, {}, std::nullopt)};
    case DevicePolicy::Kind::Auto:
      return RerankerDeviceResolution{resolve_auto(cuda_compiled, provider)};
    case DevicePolicy::Kind::Cuda:
      break;
  }
  auto resolved = steps::resolve_cuda_ordinal(policy.ordinal, cuda_compiled, provider);
  if (!resolved) return std::unexpected(RerankerDevicePolicyError{std::move(resolved.error())});
  return RerankerDeviceResolution{std::move(*resolved)};
}

std::expected<RerankerDeviceResolution, RerankerDevicePolicyError> resolve_reranker_device_policy_from_env(
    bool cuda_compiled, const CudaProvider& provider) {
  auto policy = parse_reranker_device_policy(steps::policy_text_from_env(kRerankDeviceVariable));
  if (!policy) return std::unexpected(std::move(policy.error()));
  return resolve_reranker_device_policy(*policy, cuda_compiled, provider);
}

}  // namespace korvane
