/*
 * Gives the device-policy types their text forms: the canonical policy text, two spellings of each
 * fallback reason (snake-case code words and enumerator names), and refusal messages. Both models'
 * error types print through one shared formatter that differs only in the variable it names and a
 * purpose phrase.
 */
#include "embedder/device_types.h"

#include "embedder-api/embedder_error.h"

namespace korvane {

std::string device_policy_text(const DevicePolicy& policy) {
  switch (policy.kind) {
    case DevicePolicy::Kind::Auto: return "auto";
    case DevicePolicy::Kind::Cpu: return "cpu";
    // to_string writes no leading zeros, so a parsed "cuda:007" prints as "cuda:7".
    case DevicePolicy::Kind::Cuda: return "cuda:" + std::to_string(policy.ordinal);
  }
  // Reached only for a kind outside the three enumerators.
  return "auto";
}

const char* fallback_reason_code_word(DeviceFallbackReason reason) {
  switch (reason) {
    case DeviceFallbackReason::CudaNotCompiled: return "cuda_not_compiled";
    case DeviceFallbackReason::NoVisibleCudaDevice: return "no_visible_cuda_device";
    case DeviceFallbackReason::CudaIncompatible: return "cuda_incompatible";
    case DeviceFallbackReason::CudaProbeFailed: return "cuda_probe_failed";
    case DeviceFallbackReason::Arm64SbsaUnsupported: return "arm64_sbsa_unsupported";
  }
  // As above, this is reached only for a value outside the five enumerators.
  return "cuda_probe_failed";
}

const char* fallback_reason_name(DeviceFallbackReason reason) {
  switch (reason) {
    case DeviceFallbackReason::CudaNotCompiled: return "CudaNotCompiled";
    case DeviceFallbackReason::NoVisibleCudaDevice: return "NoVisibleCudaDevice";
    case DeviceFallbackReason::CudaIncompatible: return "CudaIncompatible";
    case DeviceFallbackReason::CudaProbeFailed: return "CudaProbeFailed";
    case DeviceFallbackReason::Arm64SbsaUnsupported: return "Arm64SbsaUnsupported";
  }
  return "CudaProbeFailed";
}

namespace {

std::string policy_message(const DevicePolicyErrorRecord& e, const char* variable, const char* purpose) {
  switch (e.kind) {
    case DevicePolicyErrorRecord::Kind::InvalidPolicy:
      // The raw value as read is shown through quote_escaped, followed by the accepted forms.
      return std::string("invalid ") + variable + "=" + quote_escaped(e.value) + "; expected auto, cpu, or cuda:N";
    case DevicePolicyErrorRecord::Kind::CudaNotCompiled:
      // purpose is empty for the embedder and " for reranking" for the reranker. For example:
      // "cuda:1 requested for reranking but unavailable: NoVisibleCudaDevice".
      return "cuda:" + std::to_string(e.ordinal) + " requested" + purpose +
             " but this artifact was built without CUDA";
    case DevicePolicyErrorRecord::Kind::CudaUnavailable:
      return "cuda:" + std::to_string(e.ordinal) + " requested" + purpose +
             " but unavailable: " + fallback_reason_name(e.reason);
  }
  return {};
}

}  // namespace

// The embedder names its own variable and adds no purpose phrase.
std::string EmbedDevicePolicyError::message() const { return policy_message(*this, "KORVANE_EMBED_DEVICE", ""); }

std::string RerankerDevicePolicyError::message() const {
  return policy_message(*this, "KORVANE_RERANK_DEVICE", " for reranking");
}

}  // namespace korvane
