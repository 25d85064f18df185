// The embedder profile of a database (name, revision, dimension and, for the default
// embedder, the pinned mean vector), the identity check at open, and mean-centring: the
// running mean of the first committed embeddings, its pin, and the pass that rewrites
// every stored sign-bit vector from the centred embedding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "embedder-api/embedder_event.h"
#include "embedder-api/embedder_identity.h"
#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// Running sums of the raw embeddings committed while no mean is pinned.
class MeanAccumulator {
 public:
  static constexpr uint64_t kPinThreshold = 256;
  explicit MeanAccumulator(uint32_t dimension) : sums_(dimension, 0.0) {}

  // Adds one embedding; returns the mean once the count has reached the threshold (the
  // accumulator is then retired by its owner).
  std::optional<std::vector<float>> add(std::span<const float> embedding);
  uint64_t count() const { return count_; }

 private:
  std::vector<double> sums_;
  uint64_t count_ = 0;
};

// True when a mean vector is pinned. Inserts the profile on the first open; refuses a
// different identity or dimension, and an unreadable or wrongly sized stored profile.
OpenResult<bool> check_embedder_profile(sql::Connection& conn, const EmbedderIdentity& identity);

// The stored dimension of the default profile.
Result<uint32_t> default_profile_dimension(sql::Connection& conn);

// The pinned mean of `dimension` floats, or nothing while none is pinned.
Result<std::optional<std::vector<float>>> read_pinned_mean_vec(sql::Connection& conn, uint32_t dimension);
// The same with SQLite's own failure (a stored mean of another size: kNotSqlite).
sql::SqlResult<std::optional<std::vector<float>>> load_pinned_mean(sql::Connection& conn, uint32_t dimension);

// Element-wise difference over the shorter of the two lengths, in 32-bit floats.
std::vector<float> subtract_mean(std::span<const float> vector, std::span<const float> mean);

// Rewrites the sign bits of every given row from its embedding minus `mean`, keeping
// everything else. Runs in the caller's transaction.
struct PinPassResult {
  uint64_t doc_count = 0;
  std::vector<EmbedderEvent> events;
};
Result<PinPassResult> run_pin_and_requantize_pass(sql::Connection& conn,
                                                  const std::vector<std::pair<int64_t, std::vector<uint8_t>>>& rows,
                                                  std::span<const float> mean);

// Every stored vector row as (rowid, embedding), in rowid order.
sql::SqlResult<std::vector<std::pair<int64_t, std::vector<uint8_t>>>> read_vector_embeddings(sql::Connection& conn);

// Pins the mean of every stored embedding and re-centres all sign bits, in one
// transaction of its own. Nothing changes on failure.
Result<void> recover_mean_vec_pin(sql::Connection& conn, const EmbedderIdentity& identity);

}  // namespace korvane
