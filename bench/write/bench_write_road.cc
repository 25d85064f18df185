// Batches of 1,000 nodes (the SciFact documents, real English text) through the engine's
// full write road, against two hand-written baselines on the same SQLite build, one
// transaction per batch each:
//  - same tables: the same rows into the same canonical and two full-text tables;
//  - minimal: a rows table and one full-text table (default tokenizer), what a new user
//    would write first.
// Prints rows/s of each and the ratios of the write road to both; then the write road
// once more with every logical id written ten times (each write after the first
// supersedes the current version), and its ratio to distinct ids.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/store/connection_setup.h"
#include "engine/engine.h"
#include "engine/store/sqlite_vec_extension.h"
#include "scifact_corpus.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBatchSize = 1000;

constexpr size_t kVersionsPerId = 10;

// Every node gets a logical id of its own, or, with `versions`, ids repeat so that each
// is written kVersionsPerId times in all.
double run_engine(const std::string& path, const std::vector<std::string>& bodies, size_t batches,
                  bool versions = false) {
  const size_t ids = versions ? std::max<size_t>(1, batches * kBatchSize / kVersionsPerId) : SIZE_MAX;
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
      node.logical_id = "n" + std::to_string((b * kBatchSize + i) % ids);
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

double run_minimal(const std::string& path, const std::vector<std::string>& bodies, size_t batches) {
  auto conn = open_managed_connection(path);
  (void)conn->pragma_update("journal_mode", "WAL");
  (void)conn->pragma_update("synchronous", "NORMAL");
  (void)conn->execute_batch(
      "CREATE TABLE rows(id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
      "CREATE VIRTUAL TABLE rows_fts USING fts5(body)");
  auto start = Clock::now();
  for (size_t b = 0; b < batches; ++b) {
    auto tx = sql::Transaction::begin(*conn, "BEGIN IMMEDIATE");
    for (size_t i = 0; i < kBatchSize; ++i) {
      const std::string& body = bodies[(b * kBatchSize + i) % bodies.size()];
      (void)conn->execute("INSERT INTO rows(body) VALUES(?1)", body);
      (void)conn->execute("INSERT INTO rows_fts(rowid, body) VALUES(last_insert_rowid(), ?1)", body);
    }
    (void)tx->commit();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t batches = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
  auto dir = std::filesystem::temp_directory_path() / ("korvane-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto bodies = bench::scifact_bodies();
  size_t bytes = 0;
  for (const auto& body : bodies) bytes += body.size();
  const double rows = static_cast<double>(batches * kBatchSize);

  // Alternate the three, twice each, and keep the better run of each (less noise).
  double engine_best = 1e30, same_best = 1e30, minimal_best = 1e30, versions_best = 1e30;
  for (int round = 0; round < 2; ++round) {
    std::string suffix = std::to_string(round);
    minimal_best = std::min(minimal_best, run_minimal((dir / ("minimal" + suffix + ".db")).string(), bodies, batches));
    same_best = std::min(same_best, run_raw((dir / ("raw" + suffix + ".db")).string(), bodies, batches));
    engine_best = std::min(engine_best, run_engine((dir / ("engine" + suffix + ".db")).string(), bodies, batches));
    versions_best = std::min(versions_best, run_engine((dir / ("versions" + suffix + ".db")).string(), bodies,
                                                       batches, /*versions=*/true));
  }
  std::filesystem::remove_all(dir);

  std::printf("batches of %zu nodes, %zu batches; %zu SciFact documents, mean body %zu bytes\n", kBatchSize,
              batches, bodies.size(), bytes / bodies.size());
  std::printf("minimal (rows + one FTS5)   %10.0f rows/s\n", rows / minimal_best);
  std::printf("same tables by hand         %10.0f rows/s\n", rows / same_best);
  std::printf("write road                  %10.0f rows/s\n", rows / engine_best);
  std::printf("ratio write road / same tables by hand: %.2f\n", same_best / engine_best);
  std::printf("ratio write road / minimal:             %.2f\n", minimal_best / engine_best);
  std::printf("write road, distinct ids    %10.0f rows/s\n", rows / engine_best);
  std::printf("write road, %zu versions/id  %10.0f rows/s\n", kVersionsPerId, rows / versions_best);
  std::printf("ratio versions / distinct ids:          %.2f\n", engine_best / versions_best);
  return 0;
}
