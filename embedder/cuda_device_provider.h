// The real CudaProvider over the CUDA driver: enumeration asks the driver for every
// device's name, UUID and compute capability; a probe opens the device (its primary
// context), allocates and clears one 32-bit float on it, releases everything, and
// reports what the driver enumerates for that ordinal.
//
// Without the driver library every call is NoVisibleDevice. The providers keep no state;
// the driver is initialised (cuInit) again on every enumeration.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "embedder/cuda_driver.h"
#include "embedder/cuda_provider.h"

namespace korvane {

// "GPU-" and the 16 bytes as lower-case hex, grouped 8-4-4-4-12 by hyphens.
std::string format_cuda_uuid(const std::array<unsigned char, 16>& bytes);

// The visible devices of `api` in ordinal order. The first failing driver call of any
// device fails the whole enumeration.
CudaProbeResult<std::vector<CudaVisibleDevice>> enumerate_cuda_devices(const CudaDriverApi& api);

// Opens device `ordinal` through `api`, exercises it, releases it, then reports the
// enumerated record of that ordinal (NoVisibleDevice when it is not enumerated).
CudaProbeResult<CudaDeviceInfo> probe_cuda_device(const CudaDriverApi& api, uint64_t ordinal);

// The CudaProvider over the process's driver library (process_cuda_driver()).
class DriverCudaProvider : public CudaProvider {
 public:
  CudaProbeResult<std::vector<CudaVisibleDevice>> enumerate_visible_cuda_devices() const override;
  CudaProbeResult<CudaDeviceInfo> probe_cuda(uint64_t ordinal) const override;
};

// The providers of the sentence embedder and of the cross-encoder; they behave alike.
class BgeCudaProvider final : public DriverCudaProvider {};
class RerankerCudaProvider final : public DriverCudaProvider {};

}  // namespace korvane
