/*
 * Binds each model's policy resolver to this build's CUDA flag and its driver provider:
 * BgeCudaProvider for the embedder and RerankerCudaProvider for the reranker. Only the environment
 * copy that is passed in is read.
 */
#include "embedder/device_policy_defaults.h"

#include "embedder/cuda_device_provider.h"
#include "embedder/device_policy.h"
#include "embedder/reranker_device_policy.h"

namespace korvane {

std::expected<DeviceResolution, EmbedDevicePolicyError> resolve_default_embedder_device_from_env(
    const process::Environment& environment) {
  return resolve_embed_device_policy_from_env(environment, kCudaSupportCompiled, BgeCudaProvider{});
}

std::expected<RerankerDeviceResolution, RerankerDevicePolicyError> resolve_default_reranker_device_from_env(
    const process::Environment& environment) {
  return resolve_reranker_device_policy_from_env(environment, kCudaSupportCompiled, RerankerCudaProvider{});
}

}  // namespace korvane
