// Where a model's tensors live: the CPU or one CUDA device. The encoder of this build
// (platform/bert) computes on the CPU only, so a CUDA device cannot be opened; the
// device policies never choose one in this build (CUDA support is not compiled in).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "embedder/device_types.h"

namespace korvane {

struct ModelDevice {
  std::optional<uint64_t> cuda_ordinal;  // nullopt: the CPU

  static ModelDevice cpu() { return {}; }
  bool is_cpu() const { return !cuda_ordinal.has_value(); }
  friend bool operator==(const ModelDevice&, const ModelDevice&) = default;
};

// Opens the effective device of a resolution: the CPU always succeeds; a CUDA device
// fails with the encoder library's text.
std::expected<ModelDevice, std::string> open_model_device(const EffectiveDevice& device);

}  // namespace korvane
