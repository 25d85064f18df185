#include "embedder/device_policy.h"

#include <algorithm>

#include "embedder/device_policy_steps.h"

namespace korvane {

namespace steps = device_policy_steps;

namespace {

// Auto: only the lowest-ordinal device is probed; if it is not attested, the CPU.
DeviceResolutionRecord resolve_auto(bool cuda_compiled, const CudaProvider& provider) {
  const auto policy = DevicePolicy::automatic();
  if (!cuda_compiled) return steps::cpu_resolution(policy, false, {}, DeviceFallbackReason::CudaNotCompiled);

  auto visible = provider.enumerate_visible_cuda_devices();
  if (!visible) return steps::cpu_resolution(policy, true, {}, visible.error().fallback_reason());
  if (visible->empty()) return steps::cpu_resolution(policy, true, {}, DeviceFallbackReason::NoVisibleCudaDevice);

  // min_element keeps the earlier entry among equal ordinals.
  const auto chosen = *std::min_element(visible->begin(), visible->end(),
                                        [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });
  auto probed = provider.probe_cuda(chosen.ordinal);
  if (!probed) return steps::cpu_resolution(policy, true, std::move(*visible), probed.error().fallback_reason());
  if (!steps::probe_attested(*probed, chosen)) {
    return steps::cpu_resolution(policy, true, std::move(*visible), DeviceFallbackReason::CudaProbeFailed);
  }
  return steps::cuda_resolution(policy, true, std::move(*probed), std::move(*visible));
}

}  // namespace

std::expected<EmbedDevicePolicy, EmbedDevicePolicyError> parse_embed_device_policy(std::string_view text) {
  if (auto policy = steps::parse_policy_text(text)) return *policy;
  return std::unexpected(EmbedDevicePolicyError{DevicePolicyErrorRecord::invalid_policy(std::string(text))});
}

std::expected<DeviceResolution, EmbedDevicePolicyError> resolve_embed_device_policy(
    EmbedDevicePolicy policy, bool cuda_compiled, const CudaProvider& provider) {
  switch (policy.kind) {
    case DevicePolicy::Kind::Cpu:
      return DeviceResolution{steps::cpu_resolution(policy, cuda_compiled, {}, std::nullopt)};
    case DevicePolicy::Kind::Auto:
      return DeviceResolution{resolve_auto(cuda_compiled, provider)};
    case DevicePolicy::Kind::Cuda:
      break;
  }
  auto resolved = steps::resolve_cuda_ordinal(policy.ordinal, cuda_compiled, provider);
  if (!resolved) return std::unexpected(EmbedDevicePolicyError{std::move(resolved.error())});
  return DeviceResolution{std::move(*resolved)};
}

std::expected<DeviceResolution, EmbedDevicePolicyError> resolve_embed_device_policy_from_env(
    bool cuda_compiled, const CudaProvider& provider) {
  auto policy = parse_embed_device_policy(steps::policy_text_from_env(kEmbedDeviceVariable));
  if (!policy) return std::unexpected(std::move(policy.error()));
  return resolve_embed_device_policy(*policy, cuda_compiled, provider);
}

}  // namespace korvane
