// Hybrid search over many versions of one logical id against as many distinct ids: two
// databases of N embedded notes (N versions of "status" in the first, N distinct ids in
// the second) plus three other notes each, searched in alternation in one run. Every
// version keeps its vector, so the first database's vector table holds N rows of which
// one can be returned. Prints the median search time of each and the ratio
// versions/distinct (target <= 1.5x).
// Run: build/bin/bench_many_versions [N] [rounds] [work dir]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_engine.h"
#include "engine/engine.h"
#include "engine/engine_error.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "search/bench_support.h"
#include "support/fake_embedder.h"

using namespace korvane;
using bench::die;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBatch = 500;
constexpr uint32_t kDim = 384;

NodeWrite note(std::string logical_id, std::string text) {
  NodeWrite node;
  node.kind = "note";
  node.body = "{\"text\":\"" + text + "\"}";
  node.logical_id = std::move(logical_id);
  node.source_id = "bench";
  return node;
}

std::shared_ptr<Engine> build(const std::filesystem::path& dir, const char* name, size_t n, bool versions) {
  const std::string path = (dir / name).string();
  std::shared_ptr<Engine> engine = bench::open_engine_with_vectors(path, std::make_shared<testing::FakeEmbedder>(kDim));
  const auto started = Clock::now();
  std::vector<PreparedWrite> batch;
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(note(versions ? "status" : "status-" + std::to_string(i), "status update " + std::to_string(i)));
    if (batch.size() == kBatch || i + 1 == n) {
      if (!engine->write(batch)) die("write failed");
      batch.clear();
    }
  }
  if (!engine->write({note("a", "apples are red"), note("b", "pears are green"), note("c", "plums are blue")})) {
    die("write failed");
  }
  // Short drains in a row: one that misses its wake-up costs at most its own time-out.
  bool drained = false;
  for (int i = 0; i < 600 && !drained; ++i) drained = engine->drain(1'000).has_value();
  if (!drained) die("drain failed");
  std::printf("%-26s %zu notes written and embedded in %.1f s\n", name, n + 3,
              std::chrono::duration<double>(Clock::now() - started).count());
  return engine;
}

double search_ms(Engine& engine, size_t round) {
  HybridSearchRequest request;
  request.query = "status update " + std::to_string(round % 97);
  request.limit = 10;
  const auto t0 = Clock::now();
  auto result = engine.search_reranked_view_with_limit(request);
  const double ms = bench::ms_since(t0);
  if (!result) die("search failed: " + std::string(result.error().code_name()));
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 60;
  const std::filesystem::path dir =
      argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path() / "korvane-many-versions";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf("hybrid search, limit 10, %u-dimensional vectors, load average %.1f\n", kDim, bench::load_average());
  auto versions = build(dir, "versions-of-one-id.db", n, true);
  auto distinct = build(dir, "distinct-ids.db", n, false);

  std::vector<double> versions_ms, distinct_ms;
  for (int r = 0; r < rounds + 5; ++r) {  // alternating, the first rounds a warm-up
    const bool versions_first = r % 2 == 0;
    const double a = search_ms(versions_first ? *versions : *distinct, static_cast<size_t>(r));
    const double b = search_ms(versions_first ? *distinct : *versions, static_cast<size_t>(r));
    if (r < 5) continue;
    versions_ms.push_back(versions_first ? a : b);
    distinct_ms.push_back(versions_first ? b : a);
  }
  const double v = bench::median(versions_ms), d = bench::median(distinct_ms);
  std::printf("median of %d searches: %zu versions of one id %.2f ms, %zu distinct ids %.2f ms, ratio %.2fx "
              "(target <= 1.5x)\n",
              rounds, n, v, n, d, v / d);
  (void)versions->close();
  (void)distinct->close();
  std::filesystem::remove_all(dir);
  return 0;
}
