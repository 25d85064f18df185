// Batches of 1,000 nodes (the SciFact documents, real English text) through the engine's
// full write road, against two hand-written baselines on the same SQLite build, one
// transaction per batch each:
//  - same tables: the same rows into the same canonical and two full-text tables;
//  - minimal: a rows table and one full-text table (default tokenizer), what a new user
//    would write first.
// Prints rows/s of each and the ratios of the write road to both; then the write road
// once more with every logical id written ten times (each write after the first
// supersedes the current version), and its ratio to distinct ids. The bodies are JSON
// as nlohmann writes it (non-ASCII characters as they are); with --ascii, as Python's
// json.dumps writes it (every non-ASCII character escaped).
//
// Run: bench_write_road [batches] [--ascii]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/connection_setup.h"
#include "engine/engine.h"
#include "engine/store/sqlite_vec_extension.h"
#include "platform/text/json_unescape.h"
#include "scifact_corpus.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBatchSize = 1000;

constexpr size_t kVersionsPerId = 10;

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds of wall clock and of the process's processor time (the writes run on this
// thread: on a loaded machine the processor time varies less).
struct Timing {
  double wall = 1e30;
  double cpu = 1e30;
  void keep_better(const Timing& other) {
    wall = std::min(wall, other.wall);
    cpu = std::min(cpu, other.cpu);
  }
};

// Every node gets a logical id of its own, or, with `versions`, ids repeat so that each
// is written kVersionsPerId times in all.
Timing run_engine(const std::string& path, const std::vector<std::string>& bodies, size_t batches,
                  bool versions = false) {
  const size_t ids = versions ? std::max<size_t>(1, batches * kBatchSize / kVersionsPerId) : SIZE_MAX;
  auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", describe_open_error(opened.error()).c_str());
    std::exit(1);
  }
  auto& engine = *opened->engine;
  auto start = Clock::now();
  const double cpu_start = process_cpu_seconds();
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
  return {std::chrono::duration<double>(Clock::now() - start).count(), process_cpu_seconds() - cpu_start};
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
  size_t batches = 10;
  bool ascii_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--ascii") {
      ascii_only = true;
    } else {
      batches = std::strtoul(argv[i], nullptr, 10);
    }
  }
  auto dir = std::filesystem::temp_directory_path() / ("korvane-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto bodies = bench::scifact_bodies(ascii_only);
  size_t bytes = 0, escaped = 0;
  for (const auto& body : bodies) {
    bytes += body.size();
    if (body.find('\\') != std::string::npos) ++escaped;
  }
  const double rows = static_cast<double>(batches * kBatchSize);

  // Alternate the three, twice each, and keep the better run of each (less noise).
  double same_best = 1e30, minimal_best = 1e30;
  Timing engine_timing, versions_timing;
  for (int round = 0; round < 2; ++round) {
    std::string suffix = std::to_string(round);
    minimal_best = std::min(minimal_best, run_minimal((dir / ("minimal" + suffix + ".db")).string(), bodies, batches));
    same_best = std::min(same_best, run_raw((dir / ("raw" + suffix + ".db")).string(), bodies, batches));
    engine_timing.keep_better(run_engine((dir / ("engine" + suffix + ".db")).string(), bodies, batches));
    versions_timing.keep_better(
        run_engine((dir / ("versions" + suffix + ".db")).string(), bodies, batches, /*versions=*/true));
  }
  const double engine_best = engine_timing.wall, versions_best = versions_timing.wall;
  std::filesystem::remove_all(dir);

  // What the write road adds for the full-text rows of a JSON body: its decoded text.
  const double decode_start = process_cpu_seconds();
  size_t decoded = 0;
  for (int pass = 0; pass < 20; ++pass) {
    for (const auto& body : bodies) decoded += text::json_unescaped(body).has_value() ? 1 : 0;
  }
  const double decode_us = (process_cpu_seconds() - decode_start) * 1e6 / (20.0 * static_cast<double>(bodies.size()));

  std::printf("batches of %zu nodes, %zu batches; %zu SciFact documents, mean body %zu bytes, %zu with an escape%s\n",
              kBatchSize, batches, bodies.size(), bytes / bodies.size(), escaped,
              ascii_only ? " (non-ASCII escaped)" : "");
  std::printf("minimal (rows + one FTS5)   %10.0f rows/s\n", rows / minimal_best);
  std::printf("same tables by hand         %10.0f rows/s\n", rows / same_best);
  std::printf("write road                  %10.0f rows/s\n", rows / engine_best);
  std::printf("write road, processor time  %10.0f rows/s\n", rows / engine_timing.cpu);
  std::printf("decoding a body's JSON text: %.2f us (%zu of %zu bodies decoded), %.2f%% of a row's processor time\n",
              decode_us, decoded / 20, bodies.size(), 100.0 * decode_us * 1e-6 / (engine_timing.cpu / rows));
  std::printf("ratio write road / same tables by hand: %.2f\n", same_best / engine_best);
  std::printf("ratio write road / minimal:             %.2f\n", minimal_best / engine_best);
  std::printf("write road, distinct ids    %10.0f rows/s\n", rows / engine_best);
  std::printf("write road, %zu versions/id  %10.0f rows/s (processor time %.0f rows/s)\n", kVersionsPerId,
              rows / versions_best, rows / versions_timing.cpu);
  std::printf("ratio versions / distinct ids:          %.2f\n", engine_best / versions_best);
  return 0;
}
