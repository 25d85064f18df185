// The device resolutions that engine open and reranking use: the policy from the given
// copy of the environment, resolved against the real CUDA driver providers.
#pragma once

#include <expected>

#include "embedder/device_types.h"
#include "platform/process/environment.h"

namespace korvane {

// Whether this build carries CUDA kernels for the models. It does not: the models run on
// the CPU only, so "auto" resolves to the CPU ("cuda_not_compiled") and "cuda:N" is refused.
inline constexpr bool kCudaSupportCompiled = false;

// KORVANE_EMBED_DEVICE resolved with BgeCudaProvider.
std::expected<DeviceResolution, EmbedDevicePolicyError> resolve_default_embedder_device_from_env(
    const process::Environment& environment);

// KORVANE_RERANK_DEVICE resolved with RerankerCudaProvider.
std::expected<RerankerDeviceResolution, RerankerDevicePolicyError> resolve_default_reranker_device_from_env(
    const process::Environment& environment);

}  // namespace korvane
