/*
 * Connects the sentence embedder's device policy to the shared steps. Parsing, and the resolution
 * of "cpu" and "cuda:N", are handed to device_policy_steps, while resolve_auto supplies the
 * embedder's own Auto rule. The environment entry point reads the variable, parses it and only
 * then resolves it, so a malformed value is refused before any driver call.
 */
#include "embedder/device_policy.h"

#include <algorithm>

#include "embedder/device_policy_steps.h"

namespace korvane {

namespace steps = device_policy_steps;

namespace {

// Auto: only the lowest-ordinal device is probed; if it is not attested, the CPU.
DeviceResolutionRecord resolve_auto(bool cuda_compiled, const CudaProvider& provider) {
  // The policy is fixed to Auto because resolve_policy calls this rule only from its Auto branch.
  const auto policy = DevicePolicy::automatic();
  auto visible = steps::visible_devices_for_auto(cuda_compiled, provider);
  // A CPU record from visible_devices_for_auto is already the final answer (CUDA not compiled,
  // enumeration failed or no device visible), and it becomes the success value here.
  if (!visible) return std::move(visible.error());

  // min_element keeps the earlier entry among equal ordinals.
  const auto chosen = *std::min_element(visible->begin(), visible->end(),
                                        [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });
  // Only the chosen device is probed. If visible ordinals are 2 then 0, ordinal 0 is probed. A
  // failed probe yields the CPU with the probe error's reason, not an error.
  auto probed = provider.probe_cuda(chosen.ordinal);
  if (!probed) return steps::cpu_resolution(policy, true, std::move(*visible), probed.error().fallback_reason());
  // An unattested probe falls back with CudaProbeFailed; no other visible device is tried.
  if (!steps::probe_attested(*probed, chosen)) {
    return steps::cpu_resolution(policy, true, std::move(*visible), DeviceFallbackReason::CudaProbeFailed);
  }
  return steps::cuda_resolution(policy, true, std::move(*probed), std::move(*visible));
}

}  // namespace

std::expected<EmbedDevicePolicy, EmbedDevicePolicyError> parse_embed_device_policy(std::string_view text) {
  return steps::parse_policy<EmbedDevicePolicyError>(text);
}

std::expected<DeviceResolution, EmbedDevicePolicyError> resolve_embed_device_policy(
    EmbedDevicePolicy policy, bool cuda_compiled, const CudaProvider& provider) {
  return steps::resolve_policy<DeviceResolution, EmbedDevicePolicyError>(policy, cuda_compiled, provider, resolve_auto);
}

std::expected<DeviceResolution, EmbedDevicePolicyError> resolve_embed_device_policy_from_env(
    const process::Environment& environment, bool cuda_compiled, const CudaProvider& provider) {
  // Unset or non-UTF-8 becomes "auto" before parsing, while a set empty value reaches the parser
  // and is refused as InvalidPolicy.
  auto policy = parse_embed_device_policy(steps::policy_text_from_env(environment, kEmbedDeviceVariable));
  if (!policy) return std::unexpected(std::move(policy.error()));
  return resolve_embed_device_policy(*policy, cuda_compiled, provider);
}

}  // namespace korvane
