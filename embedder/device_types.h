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

// Why the CPU was chosen under Auto, or why cuda:N cannot be honoured.
enum class DeviceFallbackReason : uint8_t {
  CudaNotCompiled,
  NoVisibleCudaDevice,
  CudaIncompatible,
  CudaProbeFailed,
  Arm64SbsaUnsupported,  // embed reason only; nothing produces it
};

const char* fallback_reason_code_word(DeviceFallbackReason reason);  // "cuda_not_compiled", ...
const char* fallback_reason_name(DeviceFallbackReason reason);       // "CudaNotCompiled", ...

struct CudaVisibleDevice {
  uint64_t ordinal = 0;
  std::string uuid;
  std::string name;
  std::optional<std::string> compute_capability;
  friend bool operator==(const CudaVisibleDevice&, const CudaVisibleDevice&) = default;
};

struct CudaDeviceInfo {
  uint64_t ordinal = 0;
  std::optional<std::string> uuid;
  std::optional<std::string> name;
  std::optional<std::string> driver_version;
  std::optional<std::string> compute_capability;
  std::optional<std::string> cuda_toolkit_version;
  friend bool operator==(const CudaDeviceInfo&, const CudaDeviceInfo&) = default;
};

// The CPU (nullopt) or a CUDA device.
using EffectiveDevice = std::optional<CudaDeviceInfo>;

// The result of resolving a policy. The same record serves both models; which model it
// belongs to is told by where it is kept (DeviceResolution / RerankerDeviceResolution).
struct DeviceResolutionRecord {
  DevicePolicy requested_policy;
  bool cuda_compiled = false;
  EffectiveDevice effective_device;
  std::vector<CudaVisibleDevice> visible_cuda_devices;
  std::optional<std::string> selected_cuda_uuid;
  std::optional<DeviceFallbackReason> reason;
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
};

struct EmbedDevicePolicyError : DevicePolicyErrorRecord {
  std::string message() const;
};
struct RerankerDevicePolicyError : DevicePolicyErrorRecord {
  std::string message() const;
};

}  // namespace korvane
