/*
 * Decides at open whether the dense vector arm may be used by checking that the current embedder
 * still reproduces a stored baseline for a fixed fixture of probe texts.
 * run_vector_equivalence_probe calls run_probe, which does nothing when no kind is enrolled and no
 * vector projection is declared. If no baseline exists, it builds one by embedding every probe. A
 * check first validates the stored references, then compares a SHA-256 fingerprint of everything
 * the verdict depends on with the one kept in _korvane_open_state; a match skips re-embedding.
 * Otherwise every probe is re-embedded and measured by L2 distance and by bit flips after binary
 * quantization. A pass records the new fingerprint, and any refusal disables the dense arm.
 */
#include "engine/projection/vector_equivalence_probe.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "embedder-api/embedder_error.h"
#include "engine/projection/embedder_profile.h"
#include "engine/projection/vector_bytes.h"
#include "engine/projection/vector_probe_fixture.h"
#include "platform/digest/sha256.h"

namespace korvane {

namespace {

using Refusal = std::optional<std::string>;

// A set refusal always comes with no fingerprint. When both fields are empty, the stored
// fingerprint matched and there is nothing to record.
struct CheckOutcome {
  Refusal refusal;
  std::optional<std::string> fingerprint;  // none: the stored fingerprint already matched
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_end(text);
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

// Always 8 bytes, low byte first, whatever the host's byte order.
void append_u64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// One fingerprint field: its length (8 bytes, little-endian), then its bytes.
void hash_fingerprint_field(std::string& out, std::string_view bytes) {
  // The length prefix keeps concatenated fields unambiguous: the fields "ab","c" and "a","bc"
  // produce different bytes.
  append_u64(out, bytes.size());
  out.append(bytes);
}

// The 8 value bytes are framed like any other field, so each number adds 16 bytes to the hashed
// input.
void hash_u64_field(std::string& out, uint64_t value) {
  std::string bytes;
  append_u64(bytes, value);
  hash_fingerprint_field(out, bytes);
}

std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One embedding on the calling thread, without a time limit; a failure or a vector of
// the wrong length has no detail.
std::optional<std::vector<float>> probe_embed(const Embedder& embedder, std::string_view text, uint32_t dimension) {
  // A failed call and a wrong-length vector both become nullopt; each caller words its own
  // refusal.
  auto vector = embedder.embed(text);
  if (!vector || vector->size() != dimension) return std::nullopt;
  return std::move(*vector);
}

// Hamming distance over the common prefix, where each byte present in only one input counts as 8
// flips. For example, {0x0F} against {0x00,0xFF} gives 4 + 8 = 12. The total saturates at
// UINT64_MAX.
uint64_t count_flips(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t common = std::min(a.size(), b.size());
  uint64_t flips = 0;
  for (size_t i = 0; i < common; ++i) flips += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  const uint64_t extra = (std::max(a.size(), b.size()) - common);
  return extra > (UINT64_MAX - flips) / 8 ? UINT64_MAX : flips + 8 * extra;
}

std::vector<float> centred(std::span<const float> vector, const std::optional<std::vector<float>>& mean) {
  // No mean means the check is un-centred, and the vector is only copied.
  if (!mean) return {vector.begin(), vector.end()};
  return subtract_mean(vector, *mean);
}

// Step 1 of the stored-baseline check: the mean P1 is taken against.
std::variant<Refusal, std::optional<std::vector<float>>> mean_for_p1(sql::Connection& conn,
                                                                     const EmbedderIdentity& identity,
                                                                     bool mean_pinned) {
  // The first alternative is a refusal and the second is the mean. An empty mean means un-centred:
  // centring applies only to the default embedder with the mean pinned.
  if (!mean_pinned || !is_default_embedder(identity)) return std::optional<std::vector<float>>{};
  auto mean = read_pinned_mean_vec(conn, identity.dimension);
  if (!mean) return Refusal("could not read the pinned mean_vec; cannot verify P1 (dense arm refused)");
  // When the mean is pinned but absent, the check refuses rather than falling back to an
  // un-centred comparison.
  if (!*mean) {
    return Refusal("mean-centering is required and pinned but mean_vec is absent; cannot verify P1 (dense arm refused)");
  }
  return std::move(*mean);
}

Refusal check_reference_shape(std::span<const ProbeReference> references, const std::vector<std::string>& probes,
                              const EmbedderIdentity& identity) {
  // The counts are compared first so that the loop can pair row i with fixture line i.
  if (references.size() != probes.size()) {
    return "the probe reference table has " + std::to_string(references.size()) +
           " rows but the committed fixture defines " + std::to_string(probes.size()) +
           "; the stored baseline is incomplete or corrupt \u2014 cannot verify the dense arm (refused)";
  }
  // 4 bytes per float; dimension 384 expects 1536 bytes.
  const size_t expected_len = static_cast<size_t>(identity.dimension) * 4;
  for (size_t i = 0; i < references.size(); ++i) {
    const ProbeReference& r = references[i];
    const std::string ordinal = std::to_string(r.probe_ordinal);
    // Rows arrive sorted by ordinal, so ordinals 0, 1, 3 fail at row 2.
    if (r.probe_ordinal != static_cast<int64_t>(i)) {
      return "probe reference ordinals are non-contiguous (row " + std::to_string(i) + " carries ordinal " + ordinal +
             "); the stored baseline is corrupt \u2014 cannot verify the dense arm (refused)";
    }
    if (r.probe_text != probes[i]) {
      return "probe reference " + ordinal +
             " text does not match the committed fixture; the stored baseline is tampered or corrupt \u2014 cannot "
             "verify the dense arm (refused)";
    }
    if (r.reference_vec.size() != expected_len) {
      return "probe reference " + ordinal + " is malformed (len " + std::to_string(r.reference_vec.size()) +
             " != " + std::to_string(expected_len) + "); cannot verify the dense arm (refused)";
    }
    // Each row must come from the current embedder, with the same name, revision and dimension.
    if (r.dim != static_cast<int64_t>(identity.dimension) || r.embedder_name != identity.name ||
        r.embedder_revision != identity.revision) {
      return "probe reference " + ordinal + " was captured under embedder " + r.embedder_name + "/" +
             r.embedder_revision + "/dim=" + std::to_string(r.dim) + " but the current embedder is " + identity.name +
             "/" + identity.revision + "/dim=" + std::to_string(identity.dimension) +
             "; the stored baseline does not match \u2014 cannot verify the dense arm (refused)";
    }
  }
  return std::nullopt;
}

CheckOutcome probe_check_stored_baseline(sql::Connection& conn, const Embedder& embedder,
                                         const EmbedderIdentity& identity, bool mean_pinned,
                                         const std::vector<std::string>& probes,
                                         std::span<const ProbeReference> references) {
  // Order matters: the mean feeds the fingerprint, and the shape check guarantees matching lengths
  // for the decoding below.
  auto mean_or_refusal = mean_for_p1(conn, identity, mean_pinned);
  if (auto* refusal = std::get_if<Refusal>(&mean_or_refusal)) return {std::move(*refusal), std::nullopt};
  const auto& mean = std::get<std::optional<std::vector<float>>>(mean_or_refusal);
  if (Refusal refusal = check_reference_shape(references, probes, identity)) return {std::move(refusal), std::nullopt};

  // The fingerprint covers the identity, the centring, the fixture, both thresholds and every
  // reference, so a change to any of them forces a full re-check.
  std::string fingerprint = probe_fingerprint(identity, mean, vector_probe_fixture(), references);
  auto stored = conn.query_text("SELECT value FROM _korvane_open_state WHERE key = ?1", kVerifiedFingerprintKey);
  // A failed read or a missing key falls through to the full check; it never refuses by itself.
  if (stored && *stored == std::optional<std::string>(fingerprint)) return {std::nullopt, std::nullopt};

  float max_l2 = 0.0f;
  bool nan_distance = false;  // a NaN distance never compares greater; it refuses on its own
  std::optional<std::string> worst;
  uint64_t flips = 0;
  for (const ProbeReference& r : references) {
    const std::string ordinal = std::to_string(r.probe_ordinal);
    const std::vector<float> reference = decode_vector_bytes(r.reference_vec);
    auto fresh = probe_embed(embedder, r.probe_text, identity.dimension);
    if (!fresh) {
      return {"embedder failed/panicked re-embedding probe " + ordinal + "; cannot verify the dense arm (refused)",
              std::nullopt};
    }
    // The lengths are equal here, because the shape check fixed the reference length and
    // probe_embed fixed the fresh length.
    float sum = 0.0f;
    for (size_t i = 0; i < std::min(reference.size(), fresh->size()); ++i) {
      const float d = (*fresh)[i] - reference[i];
      sum += d * d;
    }
    const float l2 = std::sqrt(sum);
    // The first NaN probe is named as the worst unless a larger finite distance later replaces it.
    if (std::isnan(l2) && !nan_distance) {
      nan_distance = true;
      if (!worst) worst = r.probe_text;
    }
    if (l2 > max_l2) {
      max_l2 = l2;
      worst = r.probe_text;
    }
    // Both vectors go through the same centring and the same SQL quantizer, so any flips come from
    // the embeddings themselves.
    auto reference_bits = quantize_binary_via_sql(conn, centred(reference, mean));
    // The fresh vector is quantized only if the reference was; otherwise the reference's failure
    // is carried forward.
    auto fresh_bits = reference_bits ? quantize_binary_via_sql(conn, centred(*fresh, mean)) : reference_bits;
    if (!reference_bits || !fresh_bits) {
      return {"vec_quantize_binary SQL failed for probe " + ordinal + "; cannot verify P1", std::nullopt};
    }
    const uint64_t probe_flips = count_flips(*reference_bits, *fresh_bits);
    flips = probe_flips > UINT64_MAX - flips ? UINT64_MAX : flips + probe_flips;
  }
  // The P1 flip count, the P2 distance and a NaN distance are independent tests, and any one of
  // them refuses.
  if (max_l2 > kProbeL2Epsilon || flips > kProbeFlipFloor || nan_distance) {
    return {"P1 mean-centered embedding_bin flips=" + std::to_string(flips) + " (floor=" +
                std::to_string(kProbeFlipFloor) + "), P2 max un-centered L2=" + format_probe_distance(max_l2) +
                " (epsilon=" + format_probe_distance(kProbeL2Epsilon) + "); worst probe " +
                quote_escaped(worst.value_or("<unknown>")),
            std::nullopt};
  }
  // The fingerprint is returned only on a pass, so the caller records only verdicts that passed.
  return {std::nullopt, std::move(fingerprint)};
}

// The upsert's result is discarded, so a failed write only means the full check runs again at the
// next open.
void record_probe_verification(sql::Connection& conn, const std::string& fingerprint) {
  (void)conn.execute(
      "INSERT INTO _korvane_open_state(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      kVerifiedFingerprintKey, fingerprint);
}

Refusal probe_check_against_baseline(sql::Connection& conn, const Embedder& embedder,
                                     const EmbedderIdentity& identity, bool mean_pinned,
                                     const std::vector<std::string>& probes, bool clear_on_refusal) {
  // A failure to read the references is a refusal just like a failed check.
  CheckOutcome outcome;
  auto references = read_probe_references(conn);
  if (!references) {
    outcome.refusal =
        "could not read the stored probe references: " + references.error().message + "; cannot verify";
  } else {
    outcome = probe_check_stored_baseline(conn, embedder, identity, mean_pinned, probes, *references);
  }
  if (outcome.refusal) {
    // Clearing the stored fingerprint means a later open cannot skip the check on a verdict that
    // this run refused.
    if (clear_on_refusal) {
      (void)conn.execute("DELETE FROM _korvane_open_state WHERE key = ?1", kVerifiedFingerprintKey);
    }
    return outcome.refusal;
  }
  // Nothing is written when the stored fingerprint already matched.
  if (outcome.fingerprint) record_probe_verification(conn, *outcome.fingerprint);
  return std::nullopt;
}

// Returns the SQLite error text of a failure.
Refusal persist_probe_baseline(sql::Connection& conn, std::span<const ProbeReference> references) {
  // The first failed statement's message comes back before the commit.
  auto tx = sql::Transaction::begin(conn, "BEGIN DEFERRED");
  if (!tx) return tx.error().message;
  for (const ProbeReference& r : references) {
    auto inserted = conn.execute(
        "INSERT OR REPLACE INTO _korvane_embed_probe(probe_ordinal, probe_text, reference_vec, embedder_name, "
        "embedder_revision, dim) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
        r.probe_ordinal, r.probe_text, r.reference_vec, r.embedder_name, r.embedder_revision, r.dim);
    if (!inserted) return inserted.error().message;
  }
  if (auto committed = tx->commit(); !committed) return committed.error().message;
  return std::nullopt;
}

Refusal run_probe(sql::Connection& conn, const Embedder& embedder, const EmbedderIdentity& identity,
                  bool mean_pinned, bool projection_declared) {
  // A failure to read the enrolments counts as no enrolled kinds.
  auto kinds = conn.query_int64("SELECT EXISTS(SELECT 1 FROM _korvane_vector_kinds)");
  const bool has_kinds = kinds && kinds->value_or(0) != 0;
  if (!has_kinds && !projection_declared) return std::nullopt;
  const std::vector<std::string> probes = split_probe_fixture(vector_probe_fixture());
  if (probes.empty()) return "vector-equivalence probe fixture is empty; cannot verify the dense arm";
  auto count = conn.query_int64("SELECT COUNT(*) FROM _korvane_embed_probe");
  if (!count) return "could not read the probe reference table: " + count.error().message + "; cannot verify";
  // An existing baseline is checked, and the stored fingerprint is cleared on refusal only while
  // kinds are enrolled.
  if (count->value_or(0) != 0) {
    return probe_check_against_baseline(conn, embedder, identity, mean_pinned, probes, has_kinds);
  }
  // No baseline yet, so every fixture line is embedded into a fresh reference set.
  std::vector<ProbeReference> references;
  for (size_t i = 0; i < probes.size(); ++i) {
    auto vector = probe_embed(embedder, probes[i], identity.dimension);
    if (!vector) {
      return "embedder failed to produce a reference vector for probe " + std::to_string(i) +
             "; cannot establish a vector-equivalence baseline (dense arm refused)";
    }
    references.push_back({static_cast<int64_t>(i), probes[i], encode_vector_bytes(*vector), identity.name,
                          identity.revision, static_cast<int64_t>(identity.dimension)});
  }
  // With kinds enrolled, the baseline is stored first and then checked from the stored copy, which
  // is read back and re-embedded.
  if (has_kinds) {
    if (Refusal failed = persist_probe_baseline(conn, references)) return failed;
    return probe_check_against_baseline(conn, embedder, identity, mean_pinned, probes, true);
  }
  // Without kinds, the check runs in memory first, so a baseline that fails is never stored.
  CheckOutcome first = probe_check_stored_baseline(conn, embedder, identity, mean_pinned, probes, references);
  if (first.refusal) return first.refusal;
  if (Refusal failed = persist_probe_baseline(conn, references)) return failed;
  if (first.fingerprint) record_probe_verification(conn, *first.fingerprint);
  return std::nullopt;
}

}  // namespace

// Splits on '\n' and drops a trailing '\r'. Lines that are blank or whose first non-space
// character is '#' are skipped. Kept lines lose only trailing whitespace, so "  a b \r\n# x\n\nc"
// yields "  a b" and "c".
std::vector<std::string> split_probe_fixture(std::string_view text) {
  std::vector<std::string> probes;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    probes.emplace_back(trim_end(line));
  }
  return probes;
}

// The field order is part of the digest, so reordering or adding fields changes every fingerprint
// and forces a full re-check at the next open.
std::string probe_fingerprint(const EmbedderIdentity& identity, const std::optional<std::vector<float>>& mean,
                              std::string_view fixture, std::span<const ProbeReference> references) {
  std::string fields;
  hash_fingerprint_field(fields, "korvane-veq-verdict-v1");
  hash_fingerprint_field(fields, identity.name);
  hash_fingerprint_field(fields, identity.revision);
  std::string dimension;
  for (int i = 0; i < 4; ++i) dimension.push_back(static_cast<char>((identity.dimension >> (8 * i)) & 0xFF));
  hash_fingerprint_field(fields, dimension);
  if (mean) {
    hash_fingerprint_field(fields, "mean-centered");
    const std::vector<uint8_t> bytes = encode_vector_bytes(*mean);
    hash_fingerprint_field(fields, as_chars(bytes));
  } else {
    hash_fingerprint_field(fields, "un-centered");
  }
  hash_fingerprint_field(fields, fixture);
  hash_u64_field(fields, kProbeFlipFloor);
  // The epsilon is hashed by its bit pattern rather than as text, so any change to its value
  // changes the digest.
  const uint32_t epsilon_bits = std::bit_cast<uint32_t>(kProbeL2Epsilon);
  std::string epsilon;
  for (int i = 0; i < 4; ++i) epsilon.push_back(static_cast<char>((epsilon_bits >> (8 * i)) & 0xFF));
  hash_fingerprint_field(fields, epsilon);
  hash_u64_field(fields, references.size());
  for (const ProbeReference& r : references) {
    hash_u64_field(fields, static_cast<uint64_t>(r.probe_ordinal));
    hash_fingerprint_field(fields, r.probe_text);
    hash_fingerprint_field(fields, as_chars(r.reference_vec));
    hash_fingerprint_field(fields, r.embedder_name);
    hash_fingerprint_field(fields, r.embedder_revision);
    hash_u64_field(fields, static_cast<uint64_t>(r.dim));
  }
  return digest::sha256_hex(fields);
}

// Sorting by ordinal is what lets check_reference_shape demand ordinal i at row i.
sql::SqlResult<std::vector<ProbeReference>> read_probe_references(sql::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT probe_ordinal, probe_text, reference_vec, embedder_name, embedder_revision, dim FROM "
      "_korvane_embed_probe ORDER BY probe_ordinal");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ProbeReference> references;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
    references.push_back({stmt->column_int64(0), stmt->column_text(1), stmt->column_blob(2), stmt->column_text(3),
                          stmt->column_text(4), stmt->column_int64(5)});
  }
  return references;
}

sql::SqlResult<std::vector<uint8_t>> quantize_binary_via_sql(sql::Connection& conn, std::span<const float> floats) {
  // Nine significant digits with %.9g are enough to bring any float back exactly from the JSON
  // text.
  std::string json = "[";
  char number[32];
  for (size_t i = 0; i < floats.size(); ++i) {
    if (i > 0) json.push_back(',');
    std::snprintf(number, sizeof number, "%.9g", static_cast<double>(floats[i]));
    json.append(number);
  }
  json.push_back(']');
  // The cached statement is reused for both quantizations of every probe.
  auto stmt = conn.prepare_cached("SELECT vec_quantize_binary(vec_f32(?1))");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(json); !bound) return std::unexpected(bound.error());
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(has_row.error());
  // A statement that yields no row is reported as a failure, not as an empty result.
  if (!*has_row) return sql::sql_failure(sql::SqliteError::kNotSqlite, "vec_quantize_binary returned no row");
  return stmt->column_blob(0);
}

// Formats with %.3e, then drops a '+' sign and the leading zeros of the exponent: 1.5e-05 becomes
// "1.500e-5", and 2.0 becomes "2.000e0".
std::string format_probe_distance(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[48];
  std::snprintf(text, sizeof text, "%.3e", static_cast<double>(value));
  std::string out(text);
  const size_t e = out.find('e');
  std::string mantissa = out.substr(0, e);
  std::string exponent = out.substr(e + 1);
  bool negative = !exponent.empty() && exponent.front() == '-';
  if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) exponent.erase(0, 1);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

ProbeVerdict run_vector_equivalence_probe(sql::Connection& conn, const SharedEmbedder& embedder,
                                          const EmbedderIdentity& identity, bool mean_pinned,
                                          bool projection_declared) {
  ProbeVerdict verdict;
  // Without an embedder, the verdict is returned as default-constructed and no probe runs.
  if (!embedder) return verdict;
  verdict.refusal = run_probe(conn, *embedder, identity, mean_pinned, projection_declared);
  // The dense arm is disabled exactly when there is a refusal.
  verdict.dense_disabled = verdict.refusal.has_value();
  return verdict;
}

}  // namespace korvane
