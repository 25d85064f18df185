// A write-heavy and a read-heavy run through the engine, each with SQLite's own page cache,
// with the engine's page cache (KORVANE_PERF_SQLITE_PCACHE2) and with SQLite's memory
// statistics off (KORVANE_PERF_SQLITE_MEMSTATUS_OFF; the build compiles them off already, so
// that row measures only the switch's re-initialization). The switches are process-wide, so
// every run is a child process of this one with its own environment; the configurations
// alternate over the rounds and the best time of each is kept. Prints the times and each
// configuration's ratio to SQLite's own cache (above 1 is faster).
//
//   bench_sqlite_tuning [rounds] [write batches] [reads per thread]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_child.h"
#include "bench_engine.h"
#include "engine/engine.h"
#include "scifact_corpus.h"

extern char** environ;

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBatchSize = 500;
constexpr int kReadThreads = 4;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void write_batches(Engine& engine, const std::vector<std::string>& bodies, size_t first, size_t batches) {
  for (size_t b = 0; b < batches; ++b) {
    std::vector<PreparedWrite> batch;
    for (size_t i = 0; i < kBatchSize; ++i) {
      size_t n = first + b * kBatchSize + i;
      NodeWrite node;
      node.kind = "doc";
      node.body = bodies[n % bodies.size()];
      node.logical_id = "d" + std::to_string(n);
      node.source_id = "bench";
      batch.push_back(std::move(node));
    }
    if (!engine.write(batch)) {
      std::fprintf(stderr, "write failed\n");
      std::exit(1);
    }
  }
}

// One word of each query (the longest), quoted for the full-text query language.
std::vector<std::string> query_terms() {
  std::vector<std::string> terms;
  for (const std::string& query : bench::read_scifact_texts("queries.jsonl")) {
    std::string best, word;
    for (char c : query + " ") {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        word += c;
      } else {
        if (word.size() > best.size()) best = word;
        word.clear();
      }
    }
    if (!best.empty()) terms.push_back("\"" + best + "\"");
  }
  return terms;
}

double child_write(const std::string& dir, size_t batches) {
  auto bodies = bench::scifact_bodies();
  auto engine = bench::open_engine(dir + "/write.db");
  auto start = Clock::now();
  write_batches(*engine, bodies, 0, batches);
  double elapsed = seconds_since(start);
  (void)engine->close();
  return elapsed;
}

// Loads the whole corpus (not timed), then from several threads: a full-text query with
// its top rows' bodies, and point reads of random documents by logical id.
double child_read(const std::string& dir, size_t reads_per_thread) {
  auto bodies = bench::scifact_bodies();
  auto terms = query_terms();
  auto engine = bench::open_engine(dir + "/read.db");
  write_batches(*engine, bodies, 0, (bodies.size() + kBatchSize - 1) / kBatchSize);
  const size_t docs = ((bodies.size() + kBatchSize - 1) / kBatchSize) * kBatchSize;
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kReadThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      for (size_t i = 0; i < reads_per_thread && !failed; ++i) {
        const std::string term = terms[rng() % terms.size()];
        const std::string id = "d" + std::to_string(rng() % docs);
        auto read = engine->dispatch_read<int64_t>([&](ReaderContext& ctx) -> sql::SqlResult<int64_t> {
          int64_t bytes = 0;
          auto hits = ctx.connection.prepare_cached(
              "SELECT c.body FROM search_index s JOIN canonical_nodes c ON c.write_cursor = s.write_cursor "
              "WHERE search_index MATCH ?1 ORDER BY rank LIMIT 10");
          if (!hits) return std::unexpected(hits.error());
          if (auto ok = hits->bind_text(1, term); !ok) return std::unexpected(ok.error());
          while (true) {
            auto row = hits->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            bytes += static_cast<int64_t>(hits->column_text(0).size());
          }
          for (int k = 0; k < 8; ++k) {
            auto body = ctx.connection.query_text("SELECT body FROM canonical_nodes WHERE logical_id = ?1 AND superseded_at IS NULL",
                                                  id + std::to_string(k % 2));
            if (!body) return std::unexpected(body.error());
            bytes += *body ? static_cast<int64_t>((*body)->size()) : 0;
          }
          return bytes;
        });
        if (!read) failed = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  double elapsed = seconds_since(start);
  if (failed) {
    std::fprintf(stderr, "read failed\n");
    std::exit(1);
  }
  (void)engine->close();
  return elapsed;
}

struct Config {
  const char* name;
  std::vector<std::string> env;
};

const std::vector<Config> kConfigs = {
    {"sqlite's own cache", {}},
    {"engine page cache", {"KORVANE_PERF_EXPERIMENTS=1", "KORVANE_PERF_SQLITE_PCACHE2=1"}},
    {"memstatus off", {"KORVANE_PERF_EXPERIMENTS=1", "KORVANE_PERF_SQLITE_MEMSTATUS_OFF=1"}},
};

// Runs this program as a child with one configuration; returns the seconds it reports.
double run_child(const Config& config, const std::string& workload, const std::string& dir, size_t amount) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("KORVANE_PERF_")) entries.emplace_back(*e);
  }
  entries.insert(entries.end(), config.env.begin(), config.env.end());
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  auto out = bench::output_of_self("bench_sqlite_tuning", {"--child", workload, dir, std::to_string(amount)},
                                   envp.data());
  if (!out || !out->starts_with("seconds=")) {
    std::fprintf(stderr, "child %s/%s failed: %s\n", config.name, workload.c_str(), out ? out->c_str() : "");
    std::exit(1);
  }
  return std::strtod(out->c_str() + 8, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--child") {
    const std::string workload = argv[2];
    const size_t amount = std::strtoul(argv[4], nullptr, 10);
    double seconds = workload == "write" ? child_write(argv[3], amount) : child_read(argv[3], amount);
    std::printf("seconds=%.6f\n", seconds);
    return 0;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const size_t write_batches_n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  const size_t reads_per_thread = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2000;
  auto root = std::filesystem::temp_directory_path() / ("korvane-tuning-" + std::to_string(::getpid()));

  struct Workload {
    const char* name;
    size_t amount;
    std::vector<double> best;
  };
  std::vector<Workload> workloads = {{"write", write_batches_n, {}}, {"read", reads_per_thread, {}}};
  for (auto& w : workloads) w.best.assign(kConfigs.size(), 1e30);
  int run = 0;
  for (int round = 0; round < rounds; ++round) {
    for (auto& w : workloads) {
      for (size_t c = 0; c < kConfigs.size(); ++c) {
        auto dir = root / std::to_string(run++);
        std::filesystem::create_directories(dir);
        w.best[c] = std::min(w.best[c], run_child(kConfigs[c], w.name, dir.string(), w.amount));
        std::filesystem::remove_all(dir);
      }
    }
  }
  std::filesystem::remove_all(root);

  std::printf("%d rounds, best of each; write: %zu batches of %zu SciFact nodes; read: %d threads x %zu reads "
              "(one full-text query + 8 point reads each)\n",
              rounds, write_batches_n, kBatchSize, kReadThreads, reads_per_thread);
  for (const auto& w : workloads) {
    for (size_t c = 0; c < kConfigs.size(); ++c) {
      std::printf("%-6s %-20s %8.3f s   ratio to sqlite's own cache %.2f\n", w.name, kConfigs[c].name, w.best[c],
                  w.best[0] / w.best[c]);
    }
  }
  return 0;
}
