/*
 * Builds the default embedder during open. It resolves the device from the environment and, when
 * the witness variable asks for it, proves a GPU allocation. It then loads the pinned weights
 * while polling for interruption and constructs the embedder, gathering what it learned into
 * LoaderInfo. Failures after device resolution become EmbedderLoad open errors whose message names
 * the step. The witness check runs before the weights load, so a bad switch value or a CPU
 * resolution fails open without fetching anything.
 */
#include "engine/projection/default_embedder_open.h"

#include <chrono>
#include <string>

#include "embedder-api/embedder_error.h"
#include "embedder/bge_embedder.h"
#include "embedder/device_policy_defaults.h"
#include "embedder/loader.h"

namespace korvane {

namespace {

std::unexpected<EngineOpenError> load_failure(std::string message) {
  return std::unexpected(EngineOpenError(EmbedderLoad{std::move(message)}));
}

std::string witness_failure(const char* code_word, const std::string& message) {
  return std::string(kGpuWitnessVariable) + " was requested but no GPU allocation witness could be produced (" +
         code_word + "): " + message;
}

// Trimmed and ASCII lower-cased.
std::string switch_word(std::string_view raw) {
  // Whitespace is ' ' and tab through carriage return (\t \n \v \f \r).
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!raw.empty() && space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && space(raw.back())) raw.remove_suffix(1);
  std::string word(raw);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative count is clamped to 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

OpenResult<std::optional<GpuAllocationWitness>> witness_gpu_allocation_if_requested(
    const DeviceResolution& resolution, const process::Environment& environment, const WitnessRunner& run) {
  const std::optional<std::string_view> raw = environment.get(kGpuWitnessVariable);
  if (!raw) return std::nullopt;
  const std::string word = switch_word(*raw);
  // Unset, empty, "0" or "false" turn the witness off. Because of trimming and lowercasing, "
  // FALSE " counts too. Only "1" or "true" turn it on, and any other value fails open.
  if (word.empty() || word == "0" || word == "false") return std::nullopt;
  if (word != "1" && word != "true") {
    return load_failure(std::string(kGpuWitnessVariable) + " must be 1/true or 0/false, got " + quote_escaped(*raw));
  }
  // No effective device means the policy resolved to CPU.
  if (!resolution.effective_device) {
    return load_failure(witness_failure(
        "cpu_fallback", "the embedder device policy resolved to CPU, so there is no GPU allocation to witness"));
  }
  const AllocationWitnessConfig config{resolution.effective_device->ordinal, kWitnessDeltaFloorBytes,
                                      kWitnessControlBlockBytes, kWitnessMaxControlBlocks};
  // An empty runner falls back to the default witness run, which also receives the environment.
  auto witness = run ? run(config) : run_default_embedder_allocation_witness(config, environment);
  if (!witness) return load_failure(witness_failure(witness.error().code_word(), witness.error().message()));
  return std::optional<GpuAllocationWitness>(std::move(*witness));
}

OpenResult<DefaultEmbedderPrelude> open_default_embedder_prelude(const process::Environment& environment,
                                                                 const time::Interruption& interruption) {
  auto device = resolve_default_embedder_device_from_env(environment);
  if (!device) return std::unexpected(EngineOpenError(device.error()));
  auto witness = witness_gpu_allocation_if_requested(*device, environment);
  if (!witness) return std::unexpected(std::move(witness.error()));

  const auto started = std::chrono::steady_clock::now();
  time::InterruptionPoll poll(interruption);
  auto weights = loader::load_pinned_default_embedder(environment, [&poll] { return poll.requested(); });
  if (!weights) return load_failure("default embedder loader: " + weights.error().message());
  LoaderInfo info;
  // Download time is recorded only when bytes were fetched. It is measured from just before
  // loading, so it covers the whole load, not only the transfer.
  if (weights->downloaded_bytes > 0) info.embedder_download_ms = whole_ms(std::chrono::steady_clock::now() - started);
  info.embedder_events = std::move(weights->events);
  auto embedder = BgeEmbedder::from_weights_with_device_resolution(std::move(*weights), *device);
  if (!embedder) return load_failure("default embedder construct: " + embedder.error().message());
  // The device resolution and witness go into the info only after construction succeeds; the
  // constructor reads the resolution before it is moved here.
  info.embedder_device_resolution = std::move(*device);
  info.embedder_gpu_allocation_witness = std::move(*witness);
  return DefaultEmbedderPrelude{SharedEmbedder(std::move(*embedder)), std::move(info)};
}

}  // namespace korvane
