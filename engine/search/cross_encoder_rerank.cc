/*
 * Loads the cross-encoder once per process into a mutex-guarded slot and runs the score blend over
 * caller passages. reranker_cell lets one caller load outside the lock while the others wait on
 * the condition variable and poll their interruption; once the cell is settled it is never
 * replaced. rerank_passages checks the scores, the depth, the device policy and then the cell, and
 * hands the passages to blend_passages, which turns them into PassageHit for rerank_head and back
 * into RerankRow. rerank_passages_with takes a given scorer instead, so it touches neither the
 * shared cell nor the device policy.
 */
#include "engine/search/cross_encoder_rerank.h"

#include <condition_variable>
#include <mutex>

#include "embedder/device_policy_defaults.h"

namespace korvane {

namespace {

// Adapts a loaded TinyBertReranker to PairScorer by forwarding each call; policy() reports the
// requested policy, which rerank_head reads to turn a failed batch into an error under cuda.
class TinyBertScorer final : public PairScorer {
 public:
  explicit TinyBertScorer(TinyBertReranker reranker) : reranker_(std::move(reranker)) {}
  std::expected<std::vector<float>, std::string> score_batch(
      std::string_view query, const std::vector<std::string_view>& passages) const override {
    return reranker_.score_batch(query, passages);
  }
  std::expected<float, std::string> score(std::string_view query, std::string_view passage) const override {
    return reranker_.score(query, passage);
  }
  RerankerDevicePolicy policy() const override { return reranker_.resolution().requested_policy; }

 private:
  TinyBertReranker reranker_;
};

// Prefix of every unavailable_reason, the text reranker_unavailable_reason later hands out.
constexpr std::string_view kIdentity = "the cross-encoder could not be loaded, so reranking keeps the given order: ";

// The settled cell, or nothing when `interruption` cut the load short.
std::optional<RerankerCell> load_cell(const process::Environment& environment,
                                      const time::Interruption& interruption) {
  // try_load gets a callback that asks this poll, so a requested interruption can stop the load
  // part way.
  time::InterruptionPoll poll(interruption);
  auto loaded = TinyBertReranker::try_load(environment, [&poll] { return poll.requested(); });
  RerankerCell cell;
  if (loaded) {
    cell.scorer = std::make_unique<TinyBertScorer>(std::move(*loaded));
  } else if (const auto* refused = loaded.error().as<RerankerLoadError::DevicePolicy>()) {
    cell.refusal = refused->error;
  } else if (loaded.error().as<RerankerLoadError::Interrupted>() != nullptr) {
    return std::nullopt;
  } else {
    cell.unavailable_reason = std::string(kIdentity) + loaded.error().describe();
  }
  return cell;
}

// loading is true while one caller loads with the lock released; cell is set at most once and
// never reset.
struct CellSlot {
  std::mutex mutex;
  std::condition_variable changed;  // settled, or given up by an interrupted load
  bool loading = false;
  std::optional<RerankerCell> cell;  // settled
};

// Never destroyed: threads still reranking while the process exits may use it.
CellSlot& cell_slot() {
  // Allocated with new and never freed, so no static destructor runs at exit.
  static auto* slot = new CellSlot();
  return *slot;
}

// A hit of caller passages: what the blend reads and writes, and the passage id.
struct PassageHit {
  std::string body;
  double score = 0.0;
  std::optional<double> ce_score;
  uint64_t id = 0;
};

// Called only for scores that isfinite rejected, so a value that is not NaN is one of the
// infinities and its sign picks the text.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

std::expected<std::vector<RerankRow>, std::string> blend_passages(const PairScorer* scorer, std::string_view query,
                                                                  std::vector<RerankPassageInput> passages,
                                                                  uint64_t pool_n, double alpha) {
  std::vector<PassageHit> hits;
  hits.reserve(passages.size());
  // ce_score starts empty: a passage that is not rescored (no scorer, or past pool_n) keeps none
  // in its row.
  for (auto& p : passages) hits.push_back({std::move(p.text), p.score, std::nullopt, p.id});
  // With no scorer or no passages the rows come back in input order with their scores unchanged;
  // alpha is clamped here because rerank_head expects it already effective.
  if (scorer != nullptr && !hits.empty()) {
    auto reranked = rerank_head(query, std::move(hits), pool_n, effective_rerank_alpha(alpha), *scorer);
    // rerank_head fails only when a cuda policy's batch fails; the refusal becomes text here.
    if (!reranked) return std::unexpected("reranker device policy: " + reranked.error().message());
    hits = std::move(*reranked);
  }
  std::vector<RerankRow> rows;
  rows.reserve(hits.size());
  for (const auto& hit : hits) rows.push_back({hit.id, hit.score, hit.ce_score});
  return rows;
}

std::optional<std::string> non_finite_refusal(const std::vector<RerankPassageInput>& passages) {
  for (const auto& p : passages) {
    // The first non-finite score refuses the whole call; for id 7 scored NaN the text reads
    // "rerank: non-finite score for passage id=7: NaN ...".
    if (std::isfinite(p.score)) continue;
    return "rerank: non-finite score for passage id=" + std::to_string(p.id) + ": " + float_text(p.score) +
           " (NaN/\u00b1inf must not reach the normalization/sort step)";
  }
  return std::nullopt;
}

}  // namespace

const RerankerCell* reranker_cell(const process::Environment& environment,
                                  const time::Interruption& interruption) {
  CellSlot& slot = cell_slot();
  std::unique_lock lock(slot.mutex);
  while (true) {
    if (slot.cell) return &*slot.cell;
    // No load running: this caller claims it, loads with the lock released so waiters can keep
    // polling, then relocks, clears loading and wakes every waiter.
    if (!slot.loading) {
      slot.loading = true;
      lock.unlock();
      std::optional<RerankerCell> loaded;
      try {
        loaded = load_cell(environment, interruption);
      } catch (...) {
        // A fault while loading reads as an unavailable model.
        loaded = RerankerCell{nullptr, std::nullopt, std::string(kIdentity) + "the load failed unexpectedly"};
      }
      lock.lock();
      slot.loading = false;
      // An interrupted load leaves cell empty: this caller returns nullptr, and a waiter that sees
      // loading false loops back and starts the load itself.
      if (loaded) slot.cell = std::move(loaded);
      slot.changed.notify_all();
      if (!slot.cell) return nullptr;
      continue;
    }
    // Another caller loads it.
    if (!interruption.can_be_requested()) {
      slot.changed.wait(lock);
      continue;
    }
    // Waits at most one poll interval; a settled cell or a finished load sends control back to the
    // top of the loop.
    slot.changed.wait_for(lock, time::Interruption::kPollInterval);
    if (slot.cell || !slot.loading) continue;
    // Asked with no lock held: a handler it runs may rerank too.
    lock.unlock();
    const bool stop = interruption.requested();
    lock.lock();
    if (stop) return nullptr;
  }
}

std::optional<std::string> reranker_unavailable_reason() {
  CellSlot& slot = cell_slot();
  std::lock_guard lock(slot.mutex);
  // A reason is returned only for a settled cell with neither a scorer nor a refusal.
  if (!slot.cell || slot.cell->scorer || slot.cell->refusal) return std::nullopt;
  return slot.cell->unavailable_reason;
}

double effective_rerank_alpha(double alpha) {
  // For example 1.5 gives 1, -0.2 gives 0, NaN gives 0.3.
  if (!std::isfinite(alpha)) return 0.3;
  return std::min(1.0, std::max(0.0, alpha));
}

std::expected<std::vector<RerankRow>, std::string> rerank_passages_with(const PairScorer* scorer,
                                                                        std::string_view query,
                                                                        std::vector<RerankPassageInput> passages,
                                                                        uint64_t rerank_depth, uint64_t pool_n,
                                                                        double alpha) {
  if (auto refusal = non_finite_refusal(passages)) return std::unexpected(std::move(*refusal));
  // Depth 0 drops the scorer, so the passages come back in order with no ce_score.
  if (rerank_depth == 0) scorer = nullptr;
  return blend_passages(scorer, query, std::move(passages), pool_n, alpha);
}

std::expected<std::vector<RerankRow>, std::string> rerank_passages(std::string_view query,
                                                                   std::vector<RerankPassageInput> passages,
                                                                   uint64_t rerank_depth, uint64_t pool_n,
                                                                   double alpha,
                                                                   const process::Environment& environment,
                                                                   const time::Interruption& interruption) {
  if (auto refusal = non_finite_refusal(passages)) return std::unexpected(std::move(*refusal));
  // Depth 0 returns before the device policy is read or any load starts.
  if (rerank_depth == 0) return blend_passages(nullptr, query, std::move(passages), pool_n, alpha);
  // The policy is read from the caller's environment on every call with a non-zero depth, even
  // once the cell is settled.
  if (auto policy = resolve_default_reranker_device_from_env(environment); !policy) {
    return std::unexpected("reranker device policy: " + policy.error().message());
  }
  // Checked after the policy, so an empty list never triggers a load.
  if (passages.empty()) return std::vector<RerankRow>{};
  const RerankerCell* cell = reranker_cell(environment, interruption);
  // nullptr means an interrupted load: the passages keep their order.
  if (cell == nullptr) return blend_passages(nullptr, query, std::move(passages), pool_n, alpha);
  if (cell->refusal) return std::unexpected("reranker device policy: " + cell->refusal->message());
  // An unavailable cell has a null scorer here, which makes the blend the identity.
  return blend_passages(cell->scorer.get(), query, std::move(passages), pool_n, alpha);
}

}  // namespace korvane
