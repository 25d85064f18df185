// The cost of the edges an erasure makes current again. Two files of the same shape:
// a source "base" writes N edges; then a source "victim" writes N more edges, which in
// the first file supersede base's (half by logical id, half by endpoints and kind) and in
// the second file are unrelated to them. Erasing "victim" restores N edges in the first
// file and none in the second. Prints the median erasure time of each and their ratio,
// the runs of the two files interleaved.
//
//   bench_erasure_restoration [edge counts = 16000] [rounds = 3]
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

// Base's edge i links a hub node to its own target; the even ones carry a logical id.
EdgeWrite base_edge(size_t i) {
  const std::string n = std::to_string(i);
  return bench::mention("hub" + std::to_string(i % 4), "t" + n,
                        i % 2 == 0 ? std::optional<std::string>("e" + n) : std::nullopt, "base", "base edge " + n);
}

// Victim's edge i: over base's edge i (re-pointed by logical id, or the same endpoints
// and kind with a body), or a link of its own.
EdgeWrite victim_edge(size_t i, bool supersede) {
  const std::string n = std::to_string(i);
  if (!supersede) {
    return bench::mention("hub" + std::to_string(i % 4), "u" + n,
                          i % 2 == 0 ? std::optional<std::string>("f" + n) : std::nullopt, "victim",
                          "victim edge " + n);
  }
  if (i % 2 == 0) return bench::mention("other", "t" + n, "e" + n, "victim", "victim edge " + n);
  return bench::mention("hub" + std::to_string(i % 4), "t" + n, std::nullopt, "victim", "victim edge " + n);
}

double erase_ms(const std::filesystem::path& dir, size_t edges, bool supersede, int round) {
  const std::string path =
      (dir / ("restore-" + std::to_string(edges) + (supersede ? "-over" : "-apart") + std::to_string(round) + ".db"))
          .string();
  auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
  if (!opened) die("open failed");
  auto engine = opened->engine;
  std::vector<PreparedWrite> base, victim;
  for (size_t i = 0; i < edges; ++i) base.push_back(base_edge(i));
  for (size_t i = 0; i < edges; ++i) victim.push_back(victim_edge(i, supersede));
  bench::write_in_batches(*engine, base);
  bench::write_in_batches(*engine, victim);
  if (!engine->erase_source("nobody")) die("erase failed");  // one-time work of a first erasure
  const auto start = Clock::now();
  auto report = engine->erase_source("victim");
  const double ms = bench::ms_since(start);
  if (!report || report->edges_excised != edges) die("erase failed");
  engine->close();
  std::filesystem::remove(path);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<size_t> sizes = bench::parse_list(argc > 1 ? argv[1] : "16000");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-restore-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::printf("erasing a source of N edges; %d rounds, interleaved; load %s\n", rounds,
              bench::load_averages().c_str());
  for (size_t edges : sizes) {
    std::vector<double> over, apart;
    for (int round = 0; round < rounds; ++round) {
      over.push_back(erase_ms(dir, edges, true, round));
      apart.push_back(erase_ms(dir, edges, false, round));
    }
    const double a = bench::median(over), b = bench::median(apart);
    std::printf("%8zu edges: superseding others' edges %9.1f ms, unrelated edges %9.1f ms, ratio %.2f  load %s\n",
                edges, a, b, b > 0 ? a / b : 0.0, bench::load_averages().c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
