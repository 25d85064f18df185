/*
 * Opens the CPU when no effective device is given, and refuses any CUDA device with a message
 * naming its ordinal.
 */
#include "embedder/model_device.h"

namespace korvane {

std::expected<ModelDevice, std::string> open_model_device(const EffectiveDevice& device) {
  if (!device) return ModelDevice::cpu();
  return std::unexpected("the encoder library of this build computes on the CPU only and cannot open cuda:" +
                         std::to_string(device->ordinal));
}

}  // namespace korvane
