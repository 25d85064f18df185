/*
 * Maintains the default embedder's profile row in _korvane_embedder_profiles and the mean vector
 * used to centre stored embeddings. At open, check_embedder_profile either inserts the row or
 * compares the stored name, revision and dimension with the embedder's and validates any stored
 * mean blob. MeanAccumulator sums raw embeddings in doubles until the threshold, and its mean is
 * then pinned; run_pin_and_requantize_pass rewrites each vector row from its embedding minus that
 * mean. recover_mean_vec_pin does both steps from every stored embedding inside one deferred
 * transaction, so the pinned mean and the rewritten rows commit together.
 */
#include "engine/projection/embedder_profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/projection/vector_bytes.h"
#include "engine/projection/vector_table.h"
#include "engine/store/open_failure.h"
#include "engine/store/open_probes.h"

namespace korvane {

namespace {

// Both statements address only the 'default' profile row; the update changes no row when that row
// is absent.
constexpr std::string_view kMeanSelect = "SELECT mean_vec FROM _korvane_embedder_profiles WHERE profile = 'default'";
constexpr std::string_view kMeanUpdate = "UPDATE _korvane_embedder_profiles SET mean_vec = ?1 WHERE profile = 'default'";

// Marks the profile as corrupt at the EmbedderIdentity stage, used for stored columns of the wrong
// type or a dimension out of range.
std::unexpected<EngineOpenError> identity_corruption() {
  return std::unexpected(EngineOpenError(Corruption::of_stage(OpenStage::EmbedderIdentity)));
}

// Divides each double sum by the count and narrows it to float; a count of zero returns zeros of
// the sums' length instead of dividing. Example: sums {3.0, -6.0} over a count of 3 give {1.0f,
// -2.0f}.
std::vector<float> mean_of(const std::vector<double>& sums, uint64_t count) {
  std::vector<float> mean(sums.size(), 0.0f);
  if (count == 0) return mean;
  const double n = static_cast<double>(count);
  for (size_t i = 0; i < sums.size(); ++i) mean[i] = static_cast<float>(sums[i] / n);
  return mean;
}

// Adds over the shorter length only: a longer embedding's extra elements are dropped, and a
// shorter one leaves the remaining sums unchanged.
void add_to_sums(std::vector<double>& sums, std::span<const float> values) {
  const size_t n = std::min(sums.size(), values.size());
  for (size_t i = 0; i < n; ++i) sums[i] += static_cast<double>(values[i]);
}

// What makes a stored mean vector unusable for `dimension`: a length other than 4 bytes per
// element, or an element that is not a finite number (centring with it would turn every
// sign bit, stored or queried, into the same value, and the vector arm would find nothing).
std::optional<std::string> pinned_mean_fault(const std::vector<uint8_t>& blob, uint32_t dimension) {
  // Example: dimension 384 needs exactly 1536 bytes, so a 1532-byte blob yields a message naming
  // both lengths.
  if (blob.size() != 4ull * dimension) {
    return "the profile's pinned mean vector is " + std::to_string(blob.size()) + " bytes long, where " +
           std::to_string(dimension) + " elements take " + std::to_string(4ull * dimension);
  }
  const std::vector<float> mean = decode_vector_bytes(blob);
  for (size_t i = 0; i < mean.size(); ++i) {
    if (std::isfinite(mean[i])) continue;
    // Only the first non-finite element is reported, by index, as NaN or as a signed infinity.
    const std::string value = std::isnan(mean[i]) ? "NaN" : (mean[i] > 0 ? "+inf" : "-inf");
    return "the profile's pinned mean vector holds " + value + " at element " + std::to_string(i) +
           ", where every element is a finite number (the mean of this embedder's vectors)";
  }
  return std::nullopt;
}

}  // namespace

// The count saturates at the uint64_t maximum instead of wrapping. Every call from the 256th
// onward returns a mean, so an owner that keeps calling gets a fresh mean each time.
std::optional<std::vector<float>> MeanAccumulator::add(std::span<const float> embedding) {
  add_to_sums(sums_, embedding);
  if (count_ < std::numeric_limits<uint64_t>::max()) ++count_;
  if (count_ < kPinThreshold) return std::nullopt;
  return mean_of(sums_, count_);
}

// Returns false both when it has just inserted the row and when the stored row has no mean; true
// only for a mean blob that passes pinned_mean_fault.
OpenResult<bool> check_embedder_profile(sql::Connection& conn, const EmbedderIdentity& identity) {
  auto stmt = conn.prepare(
      "SELECT name, revision, dimension, mean_vec FROM _korvane_embedder_profiles WHERE profile = 'default'");
  if (!stmt) return std::unexpected(map_open_sqlite_error(stmt.error(), OpenStage::EmbedderIdentity));
  auto row = stmt->step();
  // Damage SQLite found reading the profile is the profile's; an I/O error or a lock is not.
  if (!row) return std::unexpected(map_open_sqlite_error(row.error(), OpenStage::EmbedderIdentity));
  if (!*row) {
    // Releases the SELECT before the INSERT runs on the same connection.
    stmt = sql::Statement();
    // The insert leaves mean_vec out of its column list.
    auto inserted = conn.execute(
        "INSERT INTO _korvane_embedder_profiles(profile, name, revision, dimension) VALUES(?1, ?2, ?3, ?4)", "default",
        identity.name, identity.revision, static_cast<int64_t>(identity.dimension));
    if (!inserted) return fail_open_step("could not persist embedder profile", inserted.error());
    return false;
  }
  // Name and revision must be text and the dimension an integer; any other stored type counts as
  // corruption, not as a mismatch.
  if (stmt->column_type(0) != sql::kColumnText || stmt->column_type(1) != sql::kColumnText ||
      stmt->column_type(2) != sql::kColumnInteger) {
    return identity_corruption();
  }
  std::string name = stmt->column_text(0);
  std::string revision = stmt->column_text(1);
  int64_t dimension = stmt->column_int64(2);
  // A dimension that does not fit uint32_t is corruption, checked before the casts below.
  if (dimension < 0 || dimension > std::numeric_limits<uint32_t>::max()) return identity_corruption();
  // Identity is compared before dimension, so a row that differs in both is reported as an
  // identity mismatch.
  if (name != identity.name || revision != identity.revision) {
    return std::unexpected(
        EngineOpenError(EmbedderIdentityMismatch{name, revision, identity.name, identity.revision}));
  }
  if (static_cast<uint32_t>(dimension) != identity.dimension) {
    return std::unexpected(
        EngineOpenError(EmbedderDimensionMismatch{static_cast<uint32_t>(dimension), identity.dimension}));
  }
  const int mean_type = stmt->column_type(3);
  if (mean_type == sql::kColumnNull) return false;
  if (mean_type != sql::kColumnBlob) return identity_corruption();
  // A bad mean blob is reported as an identity mismatch carrying the fault text, even though the
  // name and revision matched.
  if (auto fault = pinned_mean_fault(stmt->column_blob(3), identity.dimension)) {
    return std::unexpected(
        EngineOpenError(EmbedderIdentityMismatch{name, revision, identity.name, identity.revision, std::move(*fault)}));
  }
  return true;
}

// A missing row, a NULL name or revision, or a non-integer or out-of-range dimension all give the
// same StorageError.
Result<uint32_t> default_profile_dimension(sql::Connection& conn) {
  auto stmt = conn.prepare_cached(
      "SELECT name, revision, dimension FROM _korvane_embedder_profiles WHERE profile = ?1");
  if (!stmt || !stmt->bind_text(1, "default")) return fail(ErrorCode::StorageError);
  auto row = stmt->step();
  if (!row || !*row || stmt->column_is_null(0) || stmt->column_is_null(1)) return fail(ErrorCode::StorageError);
  int64_t dimension = stmt->column_int64(2);
  if (stmt->column_type(2) != sql::kColumnInteger || dimension < 0 || dimension > std::numeric_limits<uint32_t>::max()) {
    return fail(ErrorCode::StorageError);
  }
  return static_cast<uint32_t>(dimension);
}

// Unlike check_embedder_profile, this checks only the blob's length, not whether its elements are
// finite; a missing row and a NULL mean both give an empty optional.
sql::SqlResult<std::optional<std::vector<float>>> load_pinned_mean(sql::Connection& conn, uint32_t dimension) {
  auto stmt = conn.prepare_cached(kMeanSelect);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || stmt->column_is_null(0)) return std::optional<std::vector<float>>{};
  std::vector<uint8_t> blob = stmt->column_blob(0);
  if (blob.size() != 4ull * dimension) {
    return sql::sql_failure(sql::SqliteError::kNotSqlite, "the pinned mean vector holds " + std::to_string(blob.size()) +
                                                              " bytes; expected " + std::to_string(4ull * dimension));
  }
  return std::optional<std::vector<float>>(decode_vector_bytes(blob));
}

// Every failure of load_pinned_mean, the wrong-length case included, becomes StorageError.
Result<std::optional<std::vector<float>>> read_pinned_mean_vec(sql::Connection& conn, uint32_t dimension) {
  auto mean = load_pinned_mean(conn, dimension);
  if (!mean) return fail(ErrorCode::StorageError);
  return std::move(*mean);
}

// Example: {1.0, 2.0, 3.0} minus {0.5, 0.5} gives {0.5, 1.5}; the third element is dropped.
std::vector<float> subtract_mean(std::span<const float> vector, std::span<const float> mean) {
  const size_t n = std::min(vector.size(), mean.size());
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = vector[i] - mean[i];
  return out;
}

Result<PinPassResult> run_pin_and_requantize_pass(sql::Connection& conn,
                                                  const std::vector<std::pair<int64_t, std::vector<uint8_t>>>& rows,
                                                  std::span<const float> mean) {
  PinPassResult result;
  for (const auto& [rowid, embedding] : rows) {
    // Each embedding must hold exactly four bytes per mean element. One wrong row fails the pass
    // after the earlier rows have already been requantized, so the caller's transaction decides
    // what persists.
    if (embedding.size() != 4 * mean.size()) return fail(ErrorCode::StorageError);
    std::vector<float> centred = subtract_mean(decode_vector_bytes(embedding), mean);
    std::vector<uint8_t> centred_bytes = encode_vector_bytes(centred);
    if (!requantize_vector_row(conn, rowid, embedding, centred_bytes)) return fail(ErrorCode::StorageError);
    if (result.doc_count < std::numeric_limits<uint64_t>::max()) ++result.doc_count;
  }
  // The reported dimension saturates at the uint32_t maximum rather than truncating. One
  // MeanVecPinned event is appended even for an empty rows list, with doc_count 0.
  const uint32_t dim = mean.size() > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                           : static_cast<uint32_t>(mean.size());
  result.events.push_back(MeanVecPinned{dim, result.doc_count});
  return result;
}

sql::SqlResult<std::vector<std::pair<int64_t, std::vector<uint8_t>>>> read_vector_embeddings(sql::Connection& conn) {
  // All rows are read into memory at once, because recover_mean_vec_pin uses them twice: to
  // compute the mean and to rewrite them against it.
  auto stmt = conn.prepare("SELECT rowid, embedding FROM vector_default ORDER BY rowid");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    rows.emplace_back(stmt->column_int64(0), stmt->column_blob(1));
  }
  return rows;
}

Result<void> recover_mean_vec_pin(sql::Connection& conn, const EmbedderIdentity& identity) {
  const uint32_t d = identity.dimension;
  // The reads and writes share this transaction, so the rows are rewritten against the mean
  // computed from those same rows.
  auto tx = sql::Transaction::begin(conn, "BEGIN DEFERRED");
  if (!tx) return fail(ErrorCode::StorageError);
  // This only checks that any stored mean is readable at this dimension; its value is discarded
  // and replaced below.
  if (auto pinned = read_pinned_mean_vec(conn, d); !pinned) return std::unexpected(pinned.error());
  auto rows = read_vector_embeddings(conn);
  if (!rows) return fail(ErrorCode::StorageError);
  std::vector<double> sums(d, 0.0);
  uint64_t count = 0;
  for (const auto& [rowid, blob] : *rows) {
    // A row of any other length aborts before anything is written.
    if (blob.size() != 4ull * d) return fail(ErrorCode::StorageError);
    add_to_sums(sums, decode_vector_bytes(blob));
    if (count < std::numeric_limits<uint64_t>::max()) ++count;
  }
  // With no rows the mean is all zeros, and that zero vector is what gets pinned.
  std::vector<float> mean = mean_of(sums, count);
  if (!conn.execute(kMeanUpdate, encode_vector_bytes(mean))) return fail(ErrorCode::StorageError);
  // The open-time recovery reports no event.
  if (auto pass = run_pin_and_requantize_pass(conn, *rows, mean); !pass) return std::unexpected(pass.error());
  // The pin and the rewritten rows become visible only through this commit.
  if (!tx->commit()) return fail(ErrorCode::StorageError);
  return {};
}

}  // namespace korvane
