// The vector-equivalence probe: stored vectors are only comparable with query vectors
// when both come from numerically the same embedder. A fixed probe set is embedded once
// into a stored baseline and re-embedded at every open; a sign bit that flips (P1) or a
// raw vector that moves by more than a tiny L2 distance (P2) refuses the dense arm for
// the engine's life. A passed comparison is remembered as a fingerprint, so later opens
// with the same embedder, fixture, baseline and mean skip the embedding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedder-api/embedder.h"
#include "platform/sqlite/connection.h"

namespace korvane {

inline constexpr std::string_view kVerifiedFingerprintKey = "vector_equivalence_verified_fingerprint";
inline constexpr float kProbeL2Epsilon = 1e-5f;
inline constexpr uint64_t kProbeFlipFloor = 0;

struct ProbeReference {
  int64_t probe_ordinal = 0;
  std::string probe_text;
  std::vector<uint8_t> reference_vec;  // raw floats, little-endian
  std::string embedder_name;
  std::string embedder_revision;
  int64_t dim = 0;
};

struct ProbeVerdict {
  std::optional<std::string> refusal;
  bool dense_disabled = false;
};

// Never fails: every failure inside becomes a refusal.
ProbeVerdict run_vector_equivalence_probe(sql::Connection& conn, const SharedEmbedder& embedder,
                                          const EmbedderIdentity& identity, bool mean_pinned,
                                          bool projection_declared);

// The verdict fingerprint (64 lowercase hex digits) of the current embedder, the mean used
// for P1 (none: un-centred), the fixture text and the stored references.
std::string probe_fingerprint(const EmbedderIdentity& identity, const std::optional<std::vector<float>>& mean,
                              std::string_view fixture, std::span<const ProbeReference> references);

// The stored references in ordinal order.
sql::SqlResult<std::vector<ProbeReference>> read_probe_references(sql::Connection& conn);

// The sign bits vec_quantize_binary gives the floats.
sql::SqlResult<std::vector<uint8_t>> quantize_binary_via_sql(sql::Connection& conn, std::span<const float> floats);

// 1e-5 as "1.000e-5": three digits after the point, the exponent without sign padding.
std::string format_probe_distance(float value);

}  // namespace korvane
