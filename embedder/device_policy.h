// The sentence embedder's device policy: read from KORVANE_EMBED_DEVICE ("auto", "cpu"
// or "cuda:N"; unset means "auto") and resolved against a CudaProvider.
//
// "cpu" never touches the driver; "auto" takes the lowest-ordinal CUDA device when its
// probe is attested and otherwise falls back to the CPU with a reason, never failing;
// "cuda:N" gets device N attested or fails, never falling back.
#pragma once

#include <expected>
#include <string_view>

#include "embedder/cuda_provider.h"
#include "embedder/device_types.h"
#include "platform/process/environment.h"

namespace korvane {

inline constexpr const char* kEmbedDeviceVariable = "KORVANE_EMBED_DEVICE";

// Exact syntax; anything else is InvalidPolicy holding the whole text.
std::expected<EmbedDevicePolicy, EmbedDevicePolicyError> parse_embed_device_policy(std::string_view text);

// Fails only with CudaNotCompiled or CudaUnavailable (both for "cuda:N").
std::expected<DeviceResolution, EmbedDevicePolicyError> resolve_embed_device_policy(
    EmbedDevicePolicy policy, bool cuda_compiled, const CudaProvider& provider);

// Reads KORVANE_EMBED_DEVICE of `environment` (unset or not UTF-8: "auto"), parses and
// resolves it.
std::expected<DeviceResolution, EmbedDevicePolicyError> resolve_embed_device_policy_from_env(
    const process::Environment& environment, bool cuda_compiled, const CudaProvider& provider);

}  // namespace korvane
