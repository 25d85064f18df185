// How a device policy sees the CUDA driver: the CudaProvider interface (enumerate the
// visible devices, probe one of them) and its error, CudaProbeError.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "embedder/device_types.h"

namespace korvane {

// A failure to enumerate or probe CUDA devices.
struct CudaProbeError {
  enum class Kind : uint8_t {
    NoVisibleDevice,  // no driver library, no device, or the ordinal is not enumerated
    Incompatible,     // the device or driver cannot run the compiled kernels
    ProbeFailed,      // any other failure
  };
  Kind kind = Kind::NoVisibleDevice;
  std::string message;  // empty for NoVisibleDevice

  static CudaProbeError no_visible_device() { return {Kind::NoVisibleDevice, {}}; }
  static CudaProbeError incompatible(std::string message) { return {Kind::Incompatible, std::move(message)}; }
  static CudaProbeError probe_failed(std::string message) { return {Kind::ProbeFailed, std::move(message)}; }
  friend bool operator==(const CudaProbeError&, const CudaProbeError&) = default;

  // Written form: `NoVisibleDevice`, `Incompatible { message: "..." }` or
  // `ProbeFailed { message: "..." }` (the message quoted and escaped).
  std::string to_string() const;
  // The fallback reason this failure stands for.
  DeviceFallbackReason fallback_reason() const;
};

template <class T>
using CudaProbeResult = std::expected<T, CudaProbeError>;

// The CUDA driver as a device policy sees it. Implementations hold no state between
// calls and may be called from any thread; each call enumerates or probes afresh.
class CudaProvider {
 public:
  virtual ~CudaProvider() = default;
  // The visible devices in the driver's enumeration order.
  virtual CudaProbeResult<std::vector<CudaVisibleDevice>> enumerate_visible_cuda_devices() const = 0;
  // Opens device `ordinal`, exercises it, releases it and reports it.
  virtual CudaProbeResult<CudaDeviceInfo> probe_cuda(uint64_t ordinal) const = 0;
};

}  // namespace korvane
