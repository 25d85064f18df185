// The write-ahead log under a sustained mixed load: eight threads searching in a loop, an
// unpaced writer of 1,000-note batches (each batch under a source of its own), an embedder
// slower than the writer so that the projection runtime lags and commits all along, and an
// erasure of the oldest batch's source every 10 s. A sampler reads the "-wal" size every
// 100 ms. It prints the distribution of those samples (largest, p50, p90, p99), the share
// of the time above the bound and above twice the bound, the largest growth of the log
// across one write call (an upper bound of the largest single transaction, the projection
// commits running beside it included) and the bound's own counts.
//
// Run: build/bin/bench_wal_soak [seconds, default 60] [notes in the file, default 20000]
//                               [embedder delay per text in ms, default 1]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_engine.h"
#include "bench_stats.h"
#include "engine/engine.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "support/fake_embedder.h"
#include "write/wal_bench_support.h"

using namespace korvane;
using bench::kWords;
using bench::wal_size;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kSearchers = 8;
constexpr size_t kBatch = 1000;
constexpr auto kSampleEvery = std::chrono::milliseconds(100);
constexpr auto kEraseEvery = std::chrono::seconds(10);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Embeds like the tests' embedder, `delay` per text of a batch: the backlog lasts.
class LaggingEmbedder : public testing::FakeEmbedder {
 public:
  LaggingEmbedder() : FakeEmbedder(64) {}
  void set_delay(std::chrono::microseconds delay) { delay_us_.store(delay.count()); }
  std::expected<std::vector<Vector>, EmbedderError> embed_batch(
      const std::vector<std::string_view>& texts) const override {
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us_.load()) * texts.size());
    std::vector<Vector> out;
    for (std::string_view text : texts) out.push_back(*FakeEmbedder::embed(text));
    return out;
  }

 private:
  std::atomic<int64_t> delay_us_{0};
};

std::vector<PreparedWrite> batch_of(uint64_t first, size_t n, const std::string& source) {
  std::vector<PreparedWrite> items;
  for (uint64_t i = first; i < first + n; ++i) {
    NodeWrite node;
    node.kind = "note";
    node.body = bench::searched_note_body(i);
    node.source_id = source;
    items.push_back(std::move(node));
  }
  return items;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

uint64_t percentile(const std::vector<uint64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const uint64_t notes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
  const double delay_ms = argc > 3 ? std::atof(argv[3]) : 1;
  const fs::path dir = fs::temp_directory_path() / ("korvane-wal-soak-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string db = (dir / "soak.db").string();
  auto embedder = std::make_shared<LaggingEmbedder>();  // no lag while the file is filled
  std::shared_ptr<Engine> engine = bench::open_engine_with_vectors(db, embedder);
  uint64_t next = 0;
  for (; next < notes; next += kBatch) {
    if (!engine->write(batch_of(next, kBatch, "base"))) die("write failed");
  }
  if (!engine->drain(600'000)) die("drain failed");
  embedder->set_delay(std::chrono::microseconds(static_cast<int64_t>(delay_ms * 1000)));
  const uint64_t bound = engine->wal_truncation().bound_bytes();
  std::printf("%llu notes, %d searching threads, an unpaced writer of %zu-note batches, embedder %.1f ms per text, "
              "an erasure every %lld s, %.0f s, bound %.0f MiB, load %s\n",
              static_cast<unsigned long long>(notes), kSearchers, kBatch, delay_ms,
              static_cast<long long>(kEraseEvery.count()), seconds, mib(bound), bench::load_averages().c_str());
  std::fflush(stdout);

  const WalBoundStats before = engine->wal_truncation().stats();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> searches{0}, writes{0}, erasures{0}, erasures_incomplete{0};
  uint64_t largest_write_growth = 0;  // the writer's own, read once it has ended
  std::vector<std::thread> threads;
  for (int t = 0; t < kSearchers; ++t) {
    threads.emplace_back([&, t] {
      HybridSearchRequest request;
      for (uint64_t i = 0; !stop.load(); ++i) {
        request.query = std::string(kWords[(i + t) % 16]) + " " + kWords[(i * 7 + t) % 16];
        if (!engine->search_reranked_view_with_limit(request)) die("search failed");
        searches.fetch_add(1);
      }
    });
  }
  std::mutex sources_mutex;
  std::deque<std::string> sources;  // written, not yet erased, oldest first
  threads.emplace_back([&] {
    for (uint64_t batch = 0; !stop.load(); ++batch) {
      const std::string source = "w" + std::to_string(batch);
      const uint64_t size_before = wal_size(db);
      if (!engine->write(batch_of(1'000'000 + batch * kBatch, kBatch, source))) die("write failed");
      const uint64_t size_after = wal_size(db);
      if (size_after > size_before) largest_write_growth = std::max(largest_write_growth, size_after - size_before);
      writes.fetch_add(1);
      std::lock_guard lock(sources_mutex);
      sources.push_back(source);
    }
  });
  threads.emplace_back([&] {
    auto due = Clock::now() + kEraseEvery;
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (Clock::now() < due) continue;
      due += kEraseEvery;
      std::string source;
      {
        std::lock_guard lock(sources_mutex);
        if (sources.empty()) continue;
        source = sources.front();
        sources.pop_front();
      }
      auto erased = engine->erase_source(source);
      if (!erased && erased.error().code_name() != std::string_view("ErasureIncompleteError")) {
        die("erasure failed: " + std::string(erased.error().code_name()));
      }
      (erased ? erasures : erasures_incomplete).fetch_add(1);
    }
  });

  std::vector<uint64_t> samples;
  const auto start = Clock::now();
  auto due = start;
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    samples.push_back(wal_size(db));
    due += kSampleEvery;
    std::this_thread::sleep_until(due);
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  const WalBoundStats after = engine->wal_truncation().stats();
  engine->close();

  std::vector<uint64_t> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  const auto share_above = [&](uint64_t limit) {
    const auto n = std::count_if(samples.begin(), samples.end(), [&](uint64_t s) { return s > limit; });
    return 100.0 * static_cast<double>(n) / static_cast<double>(std::max<size_t>(samples.size(), 1));
  };
  const uint64_t largest = sorted.empty() ? 0 : sorted.back();
  std::printf("-wal over %zu samples: largest %.1f MiB (%.2fx the bound), p50 %.1f, p90 %.1f, p99 %.1f; above the "
              "bound %.1f%% of the time, above twice the bound %.1f%%\n",
              samples.size(), mib(largest), static_cast<double>(largest) / static_cast<double>(bound),
              mib(percentile(sorted, 0.5)),
              mib(percentile(sorted, 0.9)), mib(percentile(sorted, 0.99)), share_above(bound), share_above(2 * bound));
  std::printf("largest growth across one write call %.1f MiB; %llu writes, %llu searches, %llu erasures (%llu "
              "incomplete); bound: %llu truncations, %llu missed, longest hold %llu ms; load %s\n",
              mib(largest_write_growth), static_cast<unsigned long long>(writes.load()),
              static_cast<unsigned long long>(searches.load()), static_cast<unsigned long long>(erasures.load()),
              static_cast<unsigned long long>(erasures_incomplete.load()),
              static_cast<unsigned long long>(after.truncations - before.truncations),
              static_cast<unsigned long long>(after.missed - before.missed),
              static_cast<unsigned long long>(after.longest_hold_ms), bench::load_averages().c_str());
  if (std::getenv("KORVANE_BENCH_SAMPLES")) {
    for (size_t i = 0; i < samples.size(); ++i) std::printf("sample %zu %.2f\n", i, mib(samples[i]));
  }
  fs::remove_all(dir);
  return 0;
}
