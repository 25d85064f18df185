// Device policies of the two models (sentence embedder and cross-encoder), their
// refusals, and the records of a resolution: where a model runs and why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane {

// The requested device. Text forms: "auto", "cpu", "cuda:N".
struct DevicePolicy {
  enum class Kind : uint8_t { Auto, Cpu, Cuda };
  Kind kind = Kind::Auto;
  uint64_t ordinal = 0;  // meaningful for Cuda only

  static DevicePolicy automatic() { return {Kind::Auto, 0}; }
  static DevicePolicy cpu() { return {Kind::Cpu, 0}; }
  static DevicePolicy cuda(uint64_t ordinal) { return {Kind::Cuda, ordinal}; }
  friend bool operator==(const DevicePolicy&, const DevicePolicy&) = default;
};

// The two models' policies share values and syntax; the names say whose policy is meant.
using EmbedDevicePolicy = DevicePolicy;
using RerankerDevicePolicy = DevicePolicy;

// The text form of a policy: "auto", "cpu" or "cuda:N" (N in decimal, no leading zeros).
std::string device_policy_text(const DevicePolicy& policy);

// Why the CPU was chosen under Auto, or why cuda:N cannot be honoured.
enum class DeviceFallbackReason : uint8_t {
  CudaNotCompiled,
  NoVisibleCudaDevice,
  CudaIncompatible,
  CudaProbeFailed,
  Arm64SbsaUnsupported,  // embed reason only; nothing produces it
};
// The cross-encoder's reasons are the first four values.
using RerankerFallbackReason = DeviceFallbackReason;

const char* fallback_reason_code_word(DeviceFallbackReason reason);  // "cuda_not_compiled", ...
const char* fallback_reason_name(DeviceFallbackReason reason);       // "CudaNotCompiled", ...

// One device as the driver enumerates it.
struct CudaVisibleDevice {
  uint64_t ordinal = 0;
  std::string uuid;  // "GPU-" + 8-4-4-4-12 lower-case hex digits
  std::string name;
  std::optional<std::string> compute_capability;  // "major.minor"
  friend bool operator==(const CudaVisibleDevice&, const CudaVisibleDevice&) = default;
};

// One device as a probe reports it.
struct CudaDeviceInfo {
  uint64_t ordinal = 0;
  std::optional<std::string> uuid;
  std::optional<std::string> name;
  std::optional<std::string> driver_version;  // never filled
  std::optional<std::string> compute_capability;
  std::optional<std::string> cuda_toolkit_version;  // never filled
  friend bool operator==(const CudaDeviceInfo&, const CudaDeviceInfo&) = default;
};

// The CPU (nullopt) or a CUDA device.
using EffectiveDevice = std::optional<CudaDeviceInfo>;
using EffectiveEmbedDevice = EffectiveDevice;
using EffectiveRerankerDevice = EffectiveDevice;

// The result of resolving a policy. The same record serves both models; which model it
// belongs to is told by where it is kept (DeviceResolution / RerankerDeviceResolution).
struct DeviceResolutionRecord {
  DevicePolicy requested_policy;
  bool cuda_compiled = false;
  EffectiveDevice effective_device;
  std::vector<CudaVisibleDevice> visible_cuda_devices;  // in enumeration order
  std::optional<std::string> selected_cuda_uuid;        // the probed UUID of the chosen device
  std::optional<DeviceFallbackReason> reason;           // present exactly when Auto fell back to the CPU
  friend bool operator==(const DeviceResolutionRecord&, const DeviceResolutionRecord&) = default;
};

struct DeviceResolution : DeviceResolutionRecord {};
struct RerankerDeviceResolution : DeviceResolutionRecord {};

// The refusal of a policy.
struct DevicePolicyErrorRecord {
  enum class Kind : uint8_t { InvalidPolicy, CudaNotCompiled, CudaUnavailable };
  Kind kind = Kind::InvalidPolicy;
  std::string value;  // InvalidPolicy: the environment value exactly as read
  uint64_t ordinal = 0;
  DeviceFallbackReason reason = DeviceFallbackReason::NoVisibleCudaDevice;  // CudaUnavailable
  friend bool operator==(const DevicePolicyErrorRecord&, const DevicePolicyErrorRecord&) = default;

  static DevicePolicyErrorRecord invalid_policy(std::string value) {
    return {Kind::InvalidPolicy, std::move(value), 0, DeviceFallbackReason::NoVisibleCudaDevice};
  }
  static DevicePolicyErrorRecord cuda_not_compiled(uint64_t ordinal) {
    return {Kind::CudaNotCompiled, {}, ordinal, DeviceFallbackReason::NoVisibleCudaDevice};
  }
  static DevicePolicyErrorRecord cuda_unavailable(uint64_t ordinal, DeviceFallbackReason reason) {
    return {Kind::CudaUnavailable, {}, ordinal, reason};
  }
};

struct EmbedDevicePolicyError : DevicePolicyErrorRecord {
  std::string message() const;
};
struct RerankerDevicePolicyError : DevicePolicyErrorRecord {
  std::string message() const;
};

}  // namespace korvane
