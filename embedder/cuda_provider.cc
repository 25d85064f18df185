/*
 * Writes a CudaProbeError as text and maps its kind onto the device policy's fallback reason, one
 * case for each of the three kinds.
 */
#include "embedder/cuda_provider.h"

#include "embedder-api/embedder_error.h"

namespace korvane {

std::string CudaProbeError::to_string() const {
  switch (kind) {
    case Kind::NoVisibleDevice: return "NoVisibleDevice";
    case Kind::Incompatible: return "Incompatible { message: " + quote_escaped(message) + " }";
    case Kind::ProbeFailed: return "ProbeFailed { message: " + quote_escaped(message) + " }";
  }
  // Reached only for a kind value outside the three enumerators, which is written as ProbeFailed.
  return "ProbeFailed { message: " + quote_escaped(message) + " }";
}

DeviceFallbackReason CudaProbeError::fallback_reason() const {
  switch (kind) {
    case Kind::NoVisibleDevice: return DeviceFallbackReason::NoVisibleCudaDevice;
    case Kind::Incompatible: return DeviceFallbackReason::CudaIncompatible;
    case Kind::ProbeFailed: return DeviceFallbackReason::CudaProbeFailed;
  }
  // A kind value outside the enumerators is likewise treated as a failed probe.
  return DeviceFallbackReason::CudaProbeFailed;
}

}  // namespace korvane
