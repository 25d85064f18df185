// The cross-encoder's device policy: read from KORVANE_RERANK_DEVICE ("auto", "cpu" or
// "cuda:N"; unset means "auto") and resolved against a CudaProvider.
//
// It differs from the embedder's policy under "auto" only: the visible devices are tried
// in ascending ordinal order and the first attested one is taken; when none is, the CPU
// with the reason of the last device tried.
#pragma once

#include <expected>
#include <string_view>

#include "embedder/cuda_provider.h"
#include "embedder/device_types.h"
#include "platform/process/environment.h"

namespace korvane {

inline constexpr const char* kRerankDeviceVariable = "KORVANE_RERANK_DEVICE";

// Exact syntax; anything else is InvalidPolicy holding the whole text.
std::expected<RerankerDevicePolicy, RerankerDevicePolicyError> parse_reranker_device_policy(
    std::string_view text);

// Fails only with CudaNotCompiled or CudaUnavailable (both for "cuda:N").
std::expected<RerankerDeviceResolution, RerankerDevicePolicyError> resolve_reranker_device_policy(
    RerankerDevicePolicy policy, bool cuda_compiled, const CudaProvider& provider);

// Reads KORVANE_RERANK_DEVICE of `environment` (unset or not UTF-8: "auto"), parses and
// resolves it.
std::expected<RerankerDeviceResolution, RerankerDevicePolicyError> resolve_reranker_device_policy_from_env(
    const process::Environment& environment, bool cuda_compiled, const CudaProvider& provider);

}  // namespace korvane
