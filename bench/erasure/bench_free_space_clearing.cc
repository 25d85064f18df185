// What clearing the free space of rebuilt b-tree pages costs (the SQLite of this build does
// it whenever secure_delete is on, cmake/sqlite3_clear_free_space.cmake):
//  (a) the write road: batches of 1,000 SciFact nodes (a fifth of them new versions of
//      earlier logical ids) into a fresh file, with the clearing on and, as the baseline,
//      off; rounds alternate which goes first. Prints the median time of each and the ratio.
//  (b) erasure as the file grows: a 40-node session (nodes written together, each with an
//      edge) erased from a file of `small` nodes and from one 8 times larger. Prints the
//      median time of one erasure for each size and the ratio.
//
//   bench_free_space_clearing [write batches = 20] [rounds = 5] [small nodes = 10000]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_stats.h"
#include "engine/engine.h"
#include "erasure/erasure_bench_support.h"
#include "scifact_corpus.h"

// The switch of the edited amalgamation; 0 only for this benchmark's baseline.
extern "C" int korvane_sqlite3_clear_free_space;

using namespace korvane;
using bench::die;
using bench::open_engine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBatch = 1000;
constexpr size_t kSession = 40;

void remove_database(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(path + suffix);
}

// (a) Seconds to write `batches` batches into a fresh file.
double write_road_seconds(const std::string& path, const std::vector<std::string>& texts, size_t batches) {
  remove_database(path);
  auto engine = open_engine(path);
  const auto start = Clock::now();
  size_t n = 0;
  for (size_t b = 0; b < batches; ++b) {
    std::vector<PreparedWrite> batch;
    for (size_t i = 0; i < kBatch; ++i, ++n) {
      NodeWrite node;
      node.kind = "note";
      node.source_id = "s" + std::to_string(n % 7);
      const size_t id = n % 5 == 4 ? n / 3 : n;  // every fifth node is a new version of an earlier id
      node.logical_id = "n" + std::to_string(id);
      node.body = nlohmann::json{{"text", texts[n % texts.size()]}, {"n", n}}.dump();
      batch.push_back(std::move(node));
    }
    if (!engine->write(batch)) die("write failed");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  engine->close();
  remove_database(path);
  return seconds;
}

// (b) A file of `total` nodes with `sessions` sessions of 40 nodes spread through it; the
// median milliseconds of erasing one session.
double session_erasure_ms(const std::string& path, const std::vector<std::string>& texts, size_t total,
                          size_t sessions) {
  remove_database(path);
  auto engine = open_engine(path);
  const size_t gap = total / (sessions + 1);
  std::vector<PreparedWrite> batch;
  auto flush = [&] {
    if (!batch.empty() && !engine->write(batch)) die("write failed");
    batch.clear();
  };
  for (size_t i = 0; i < total; ++i) {
    const size_t at = i % gap;
    const size_t session = i / gap - 1;
    const bool in_session = i >= gap && session < sessions && at < kSession;
    if (in_session && at == 0) flush();  // a session is one batch of its own
    const std::string source = in_session ? "session-" + std::to_string(session) : "bulk";
    NodeWrite node;
    node.kind = "note";
    node.source_id = source;
    node.logical_id = "n" + std::to_string(i);
    node.body = nlohmann::json{{"text", texts[i % texts.size()]}, {"n", i}}.dump();
    batch.push_back(std::move(node));
    if (in_session) {
      EdgeWrite edge;
      edge.kind = "mentions";
      edge.from = "n" + std::to_string(i);
      edge.to = "n" + std::to_string(i / 2);
      edge.body = "edge of " + std::to_string(i);
      edge.source_id = source;
      batch.push_back(std::move(edge));
      if (at + 1 == kSession) flush();
    } else if (batch.size() >= kBatch) {
      flush();
    }
  }
  flush();
  if (!engine->erase_source("nobody")) die("erase failed");  // one-time work of a first erasure
  std::vector<double> each;
  for (size_t s = 0; s < sessions; ++s) {
    const auto start = Clock::now();
    auto report = engine->erase_source("session-" + std::to_string(s));
    if (!report) die("erase failed");
    each.push_back(bench::ms_since(start));
    if (report->nodes_excised != kSession) die("unexpected erased count");
  }
  engine->close();
  remove_database(path);
  return bench::median(each);
}

std::vector<std::string> short_texts() {
  std::vector<std::string> texts = bench::read_scifact_texts("corpus.jsonl");
  for (std::string& t : texts) {
    if (t.size() > 300) t.resize(300);
    while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) t.pop_back();  // whole UTF-8
    if (!t.empty() && static_cast<unsigned char>(t.back()) >= 0xC0) t.pop_back();
  }
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t batches = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  const size_t rounds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5;
  const size_t small = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10000;
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-free-space-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "bench.db").string();
  const std::vector<std::string> texts = bench::read_scifact_texts("corpus.jsonl");

  std::vector<double> cleared, baseline;
  for (size_t r = 0; r < rounds; ++r) {
    for (int clear : r % 2 == 0 ? std::vector<int>{1, 0} : std::vector<int>{0, 1}) {
      korvane_sqlite3_clear_free_space = clear;
      (clear ? cleared : baseline).push_back(write_road_seconds(path, texts, batches));
    }
  }
  korvane_sqlite3_clear_free_space = 1;
  const double on = bench::median(cleared), off = bench::median(baseline);
  std::printf("write road, %zu batches of %zu nodes, median of %zu rounds:\n", batches, kBatch, rounds);
  std::printf("  free space cleared  %8.3f s (%.0f rows/s)\n", on, static_cast<double>(batches * kBatch) / on);
  std::printf("  baseline (not)      %8.3f s (%.0f rows/s)\n", off, static_cast<double>(batches * kBatch) / off);
  std::printf("  ratio cleared/baseline: %.3f  load %s\n", off > 0 ? on / off : 0.0, bench::load_averages().c_str());

  const auto short_ones = short_texts();
  const double a = session_erasure_ms(path, short_ones, small, rounds);
  const double b = session_erasure_ms(path, short_ones, small * 8, rounds);
  std::printf("erasing a session of %zu nodes (+%zu edges), median of %zu:\n", kSession, kSession, rounds);
  std::printf("  %8zu nodes: %8.1f ms\n", small, a);
  std::printf("  %8zu nodes: %8.1f ms\n", small * 8, b);
  std::printf("  ratio (8x the file): %.2f  load %s\n", a > 0 ? b / a : 0.0, bench::load_averages().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
