// The cost of the pins a purge sets on the edge versions its removed edges had replaced.
// A file of N edges, every logical id written twice (N/2 superseded versions to look
// through), and deleted nodes to purge: "p" nodes, each the end of an edge with a logical
// id that re-pointed an older version (the purge removes the edge and pins that version),
// and "q" nodes, each the end of an edge without a logical id (the purge removes the edge
// and has nothing to pin: the same work without the pins). Prints the median purge time of
// each kind, the two interleaved, and their ratio, per size.
//
//   bench_purge_pins [edge counts = 10000,80000] [rounds = 7]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_stats.h"
#include "engine/engine.h"
#include "erasure/erasure_bench_support.h"

using namespace korvane;
using bench::die;
using Clock = std::chrono::steady_clock;

namespace {

NodeWrite node(const std::string& logical_id) {
  NodeWrite out;
  out.kind = "note";
  out.body = R"({"text":"node )" + logical_id + R"("})";
  out.source_id = "nodes";
  out.logical_id = logical_id;
  return out;
}

double purge_ms(Engine& engine, const std::string& logical_id) {
  if (!engine.transition(logical_id, LifecycleState::Deleted, std::nullopt)) die("transition failed");
  const auto start = Clock::now();
  if (!engine.purge(logical_id)) die("purge failed");
  return bench::ms_since(start);
}

// Median purge times of the "p" and the "q" nodes.
std::pair<double, double> measure(const std::filesystem::path& dir, size_t edges, int rounds) {
  const std::string path = (dir / ("pins-" + std::to_string(edges) + ".db")).string();
  auto engine = bench::open_engine(path);
  std::vector<PreparedWrite> items;
  for (size_t i = 0; i < edges; ++i) {
    const std::string id = "e" + std::to_string(i % (edges / 2));
    items.push_back(
        bench::mention("hub" + std::to_string(i % 8), "t" + std::to_string(i), id, "s" + std::to_string(i % 4)));
  }
  for (int r = 0; r < rounds; ++r) {
    const std::string n = std::to_string(r);
    items.push_back(node("p" + n));
    items.push_back(node("q" + n));
    items.push_back(bench::mention("hub0", "older" + n, "pe" + n, "old"));
    items.push_back(bench::mention("hub0", "p" + n, "pe" + n, "new"));
    items.push_back(bench::mention("hub0", "q" + n, std::nullopt, "new"));
  }
  bench::write_in_batches(*engine, items);
  if (!engine->erase_source("nobody")) die("erase failed");  // one-time work of a first erasure
  std::vector<double> pinned, plain;
  for (int r = 0; r < rounds; ++r) {
    pinned.push_back(purge_ms(*engine, "p" + std::to_string(r)));
    plain.push_back(purge_ms(*engine, "q" + std::to_string(r)));
  }
  engine->close();
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(path + suffix);
  return {bench::median(pinned), bench::median(plain)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<size_t> sizes = bench::parse_list(argc > 1 ? argv[1] : "10000,80000");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-pins-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::printf("purging a node in a file of N edges, N/2 of them superseded; %d purges of each kind; load %s\n",
              rounds, bench::load_averages().c_str());
  double first = 0;
  for (size_t edges : sizes) {
    const auto [pinned, plain] = measure(dir, edges, rounds);
    if (first == 0) first = pinned;
    std::printf("%8zu edges: purge removing an edge and pinning %9.2f ms, removing an edge without pins %9.2f ms, "
                "ratio %.2f, growth of the first against the smallest size %.2f  load %s\n",
                edges, pinned, plain, plain > 0 ? pinned / plain : 0.0, first > 0 ? pinned / first : 0.0,
                bench::load_averages().c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
