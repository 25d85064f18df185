// Batches of 1,000 nodes through the engine's full write road, against raw SQLite (the
// same build) inserting the same rows into the same canonical and full-text tables in
// one transaction per batch. Prints rows/s of both and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/connection_setup.h"
#include "engine/engine.h"
#include "engine/sqlite_vec_extension.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBatchSize = 1000;

std::vector<std::string> make_bodies(size_t n) {
  static const char* kWords[] = {"memory", "agent", "search", "vector", "index", "graph", "edge", "node",
                                 "query", "fusion", "rank", "embed", "store", "cursor", "batch", "write"};
  std::mt19937 rng(42);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    while (text.size() < 170) {
      text += kWords[rng() % 16];
      text += ' ';
    }
    out.push_back("{\"text\":\"" + text + "\",\"n\":" + std::to_string(i) + "}");  // about 200 bytes
  }
  return out;
}

double run_engine(const std::string& path, const std::vector<std::string>& bodies, size_t batches) {
  auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", describe_open_error(opened.error()).c_str());
    std::exit(1);
  }
  auto& engine = *opened->engine;
  auto start = Clock::now();
  for (size_t b = 0; b < batches; ++b) {
    std::vector<PreparedWrite> batch;
    batch.reserve(kBatchSize);
    for (size_t i = 0; i < kBatchSize; ++i) {
      NodeWrite node;
      node.kind = "note";
      node.body = bodies[(b * kBatchSize + i) % bodies.size()];
      node.logical_id = "n" + std::to_string(b * kBatchSize + i);
      node.source_id = "bench";
      batch.push_back(std::move(node));
    }
    if (!engine.write(batch)) {
      std::fprintf(stderr, "write failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_raw(const std::string& path, const std::vector<std::string>& bodies, size_t batches) {
  // The same schema, made by opening an engine once.
  { auto opened = Engine::open_with_choice(path, NoEmbedderChoice{}); }
  auto conn = open_managed_connection(path);
  (void)conn->pragma_update("journal_mode", "WAL");
  (void)conn->pragma_update("synchronous", "NORMAL");
  (void)conn->pragma_update("secure_delete", "ON");
  uint64_t cursor = 0;
  auto start = Clock::now();
  for (size_t b = 0; b < batches; ++b) {
    auto tx = sql::Transaction::begin(*conn, "BEGIN IMMEDIATE");
    for (size_t i = 0; i < kBatchSize; ++i) {
      const std::string& body = bodies[(b * kBatchSize + i) % bodies.size()];
      const int64_t c = static_cast<int64_t>(++cursor);
      const std::string logical_id = "n" + std::to_string(b * kBatchSize + i);
      (void)conn->execute(
          "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, logical_id, row_kind, state) "
          "VALUES(?1, 'note', ?2, 'bench', ?3, 'leaf', 'active')",
          c, body, logical_id);
      (void)conn->execute("INSERT INTO search_index(body, kind, write_cursor) VALUES(?1, 'note', ?2)", body, c);
      (void)conn->execute(
          "INSERT INTO search_index_v2(kind, body, status, write_cursor) VALUES('note', ?1, '', ?2)", body, c);
    }
    (void)tx->commit();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t batches = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  auto dir = std::filesystem::temp_directory_path() / ("korvane-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto bodies = make_bodies(5000);
  const double rows = static_cast<double>(batches * kBatchSize);

  // Alternate the two, twice each, and keep the better run of each (less noise).
  double engine_best = 1e30, raw_best = 1e30;
  for (int round = 0; round < 2; ++round) {
    std::string suffix = std::to_string(round);
    raw_best = std::min(raw_best, run_raw((dir / ("raw" + suffix + ".db")).string(), bodies, batches));
    engine_best = std::min(engine_best, run_engine((dir / ("engine" + suffix + ".db")).string(), bodies, batches));
  }
  std::filesystem::remove_all(dir);

  std::printf("batches of %zu nodes, %zu batches\n", kBatchSize, batches);
  std::printf("raw sqlite   %10.0f rows/s\n", rows / raw_best);
  std::printf("write road   %10.0f rows/s\n", rows / engine_best);
  std::printf("ratio write road / raw sqlite: %.2f (target >= 0.70)\n", raw_best / engine_best);
  return 0;
}
