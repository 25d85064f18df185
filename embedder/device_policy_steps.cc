/*
 * Builds device resolutions and refusals from small free functions. Text becomes a DevicePolicy
 * through parse_policy_text. resolve_cuda_ordinal checks compilation, enumeration, the ordinal's
 * presence and an attested probe in that order, and stops at the first failure with a refusal.
 * visible_devices_for_auto performs the first checks of Auto and returns a finished CPU record
 * when one fails. cpu_resolution and cuda_resolution fill the record fields, so both models'
 * records are shaped alike.
 */
#include "embedder/device_policy_steps.h"


namespace korvane::device_policy_steps {

namespace {

constexpr std::string_view kCudaPrefix = "cuda:";

// Decimal digits to a 64-bit value; nullopt on any other byte or on overflow.
std::optional<uint64_t> parse_ordinal(std::string_view digits) {
  // An empty digit run is refused. parse_policy_text already requires text after the prefix, so
  // this guards direct calls.
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // value*10+digit fits exactly when value <= (UINT64_MAX-digit)/10. With value
    // 1844674407370955161, digit 5 passes and gives UINT64_MAX; digit 6 gives a bound of ...160
    // and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<DevicePolicy> parse_policy_text(std::string_view text) {
  if (text == "auto") return DevicePolicy::automatic();
  if (text == "cpu") return DevicePolicy::cpu();
  // The size test requires at least one character after "cuda:". "cuda:007" parses as ordinal 7;
  // "cuda:", "CUDA:0" and " cpu" fall through to nullopt.
  if (text.size() > kCudaPrefix.size() && text.starts_with(kCudaPrefix)) {
    if (auto ordinal = parse_ordinal(text.substr(kCudaPrefix.size()))) return DevicePolicy::cuda(*ordinal);
  }
  return std::nullopt;
}


std::string policy_text_from_env(const process::Environment& environment, const char* variable) {
  // value_or yields "auto" only when text() returns no value. A set empty string is passed on
  // unchanged.
  return environment.text(variable).value_or("auto");
}

bool probe_attested(const CudaDeviceInfo& probed, const CudaVisibleDevice& enumerated) {
  // The UUID is tested for presence before it is dereferenced. The comparison is exact, with no
  // case or prefix normalisation.
  return probed.uuid.has_value() && probed.ordinal == enumerated.ordinal && *probed.uuid == enumerated.uuid;
}

DeviceResolutionRecord cpu_resolution(DevicePolicy policy, bool cuda_compiled,
                                      std::vector<CudaVisibleDevice> visible,
                                      std::optional<DeviceFallbackReason> reason) {
  DeviceResolutionRecord record;
  record.requested_policy = policy;
  record.cuda_compiled = cuda_compiled;
  record.visible_cuda_devices = std::move(visible);
  // For an explicit "cpu" the reason is nullopt; only Auto callers pass one.
  record.reason = reason;
  return record;
}

DeviceResolutionRecord cuda_resolution(DevicePolicy policy, bool cuda_compiled, CudaDeviceInfo probed,
                                       std::vector<CudaVisibleDevice> visible) {
  DeviceResolutionRecord record;
  record.requested_policy = policy;
  record.cuda_compiled = cuda_compiled;
  // The UUID is copied before probed is moved into effective_device; reading it after the move
  // would see a moved-from value.
  record.selected_cuda_uuid = probed.uuid;
  record.effective_device = std::move(probed);
  record.visible_cuda_devices = std::move(visible);
  return record;
}

std::expected<DeviceResolutionRecord, DevicePolicyErrorRecord> resolve_cuda_ordinal(
    uint64_t ordinal, bool cuda_compiled, const CudaProvider& provider) {
  // Checked first, so an uncompiled build never calls the provider.
  if (!cuda_compiled) return std::unexpected(DevicePolicyErrorRecord::cuda_not_compiled(ordinal));

  auto visible = provider.enumerate_visible_cuda_devices();
  if (!visible) {
    return std::unexpected(DevicePolicyErrorRecord::cuda_unavailable(ordinal, visible.error().fallback_reason()));
  }
  // The pointer points into *visible and is used only before that vector is moved out.
  const CudaVisibleDevice* enumerated = nullptr;
  for (const auto& device : *visible) {
    if (device.ordinal == ordinal) {
      enumerated = &device;
      break;
    }
  }
  // If other devices are visible but not this ordinal, the result is NoVisibleCudaDevice.
  if (enumerated == nullptr) {
    return std::unexpected(
        DevicePolicyErrorRecord::cuda_unavailable(ordinal, DeviceFallbackReason::NoVisibleCudaDevice));
  }

  auto probed = provider.probe_cuda(ordinal);
  if (!probed) {
    return std::unexpected(DevicePolicyErrorRecord::cuda_unavailable(ordinal, probed.error().fallback_reason()));
  }
  if (!probe_attested(*probed, *enumerated)) {
    return std::unexpected(
        DevicePolicyErrorRecord::cuda_unavailable(ordinal, DeviceFallbackReason::CudaProbeFailed));
  }
  // The policy is rebuilt from the ordinal, which equals the requested cuda:N.
  return cuda_resolution(DevicePolicy::cuda(ordinal), cuda_compiled, std::move(*probed), std::move(*visible));
}

std::expected<std::vector<CudaVisibleDevice>, DeviceResolutionRecord> visible_devices_for_auto(
    bool cuda_compiled, const CudaProvider& provider) {
  const auto policy = DevicePolicy::automatic();
  if (!cuda_compiled) {
    return std::unexpected(cpu_resolution(policy, false, {}, DeviceFallbackReason::CudaNotCompiled));
  }
  auto visible = provider.enumerate_visible_cuda_devices();
  // When enumeration fails, the record's visible list is empty and its reason comes from the
  // enumeration error.
  if (!visible) return std::unexpected(cpu_resolution(policy, true, {}, visible.error().fallback_reason()));
  if (visible->empty()) {
    return std::unexpected(cpu_resolution(policy, true, {}, DeviceFallbackReason::NoVisibleCudaDevice));
  }
  return std::move(*visible);
}

}  // namespace korvane::device_policy_steps
