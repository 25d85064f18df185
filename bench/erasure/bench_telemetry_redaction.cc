// What a remembered telemetry file costs an erasure. Three files of the same notes, each
// erased from in the same rounds with telemetry off in that session: one that remembers a
// telemetry file of 100 MB listing none of the erased ids, one whose file lists some of
// them (so it is rewritten every round), and one that remembers no telemetry file at all
// (the baseline, measured in the same run). Each round erases a source of 1 row and a
// source of 40 rows. Prints the median time of each erasure and the ratio to the baseline;
// an erasure of a few rows with a file listing none of its ids should stay within 10x.
//
//   bench_telemetry_redaction [telemetry MB = 100] [rounds = 5]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "engine/engine.h"
#include "erasure/erasure_bench_support.h"

using namespace korvane;
using bench::die;
using bench::open_engine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBackground = 2000;
const size_t kSizes[] = {1, 40};

std::string victim(size_t rows, int round) { return "victim-" + std::to_string(rows) + "-" + std::to_string(round); }

NodeWrite note(std::string logical_id, std::string source, size_t i) {
  NodeWrite n;
  n.kind = "note";
  n.body = "{\"text\":\"note " + std::to_string(i) + " about the weekly deploy and the rotating keys\"}";
  n.source_id = std::move(source);
  n.logical_id = std::move(logical_id);
  return n;
}

// A query record as the engine writes it, listing `ids`.
std::string record(uint64_t seq, const std::vector<std::string>& ids) {
  std::string arm = "{", result = "[", stable = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string cursor = std::to_string(1000 + (seq * 7 + i) % kBackground);
    arm += (i ? "," : "") + ("\"" + cursor + "\":\"text\"");
    result += (i ? "," : "") + cursor;
    stable += (i ? ",\"" : "\"") + ids[i] + "\"";
  }
  return "{\"arm_of\":" + arm + "},\"query_chars\":24,\"query_id\":\"q1760000000000000-" + std::to_string(seq) +
         "\",\"result_ids\":" + result + "],\"result_stable_ids\":" + stable +
         "],\"schema_version\":1,\"ts_monotonic_ms\":" + std::to_string(seq * 3) + ",\"type\":\"event\"}\n";
}

// `megabytes` of records listing background notes; with `victims`, each of their ids is
// listed once as well, spread over the file.
void write_telemetry(const std::string& path, size_t megabytes, const std::vector<std::string>& victims) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(7);
  const size_t target = megabytes << 20;
  size_t written = 0, next_victim = 0;
  for (uint64_t seq = 0; written < target; ++seq) {
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) ids.push_back("l:bg-" + std::to_string(rng() % kBackground));
    if (next_victim < victims.size() && written >= next_victim * target / victims.size()) {
      ids[3] = "l:" + victims[next_victim++];
    }
    const std::string line = record(seq, ids);
    out << line;
    written += line.size();
  }
  if (!out) die("could not write the telemetry file");
}

enum class Telemetry { None, ListsNone, ListsSome };

struct Setup {
  std::string db;
  std::vector<double> ms[2];  // by size
};

void build(Setup& setup, const std::filesystem::path& dir, Telemetry telemetry, size_t megabytes, int rounds) {
  setup.db = (dir / "memory.db").string();
  auto engine = open_engine(setup.db);
  std::vector<PreparedWrite> items;
  for (size_t i = 0; i < kBackground; ++i) items.push_back(note("bg-" + std::to_string(i), "bg", i));
  std::vector<std::string> victim_ids;
  for (int round = -1; round < rounds; ++round) {
    for (size_t rows : kSizes) {
      for (size_t i = 0; i < rows; ++i) {
        const std::string id = victim(rows, round) + "-" + std::to_string(i);
        items.push_back(note(id, victim(rows, round), i));
        victim_ids.push_back(id);
      }
    }
  }
  bench::write_in_batches(*engine, items);
  if (telemetry != Telemetry::None) {
    const std::string sink = (dir / "telemetry.jsonl").string();
    if (!engine->enable_telemetry(sink)) die("enable_telemetry failed");
    write_telemetry(sink, megabytes, telemetry == Telemetry::ListsSome ? victim_ids : std::vector<std::string>{});
  }
  // The first erasure of a file rebuilds its full-text indexes once: not measured.
  for (size_t rows : kSizes) {
    if (!engine->erase_source(victim(rows, -1))) die("warm-up erasure failed");
  }
  if (!engine->close()) die("close failed");
}

void measure(Setup& setup, Engine& engine, int round) {
  for (size_t s = 0; s < 2; ++s) {
    const auto start = Clock::now();
    auto report = engine.erase_source(victim(kSizes[s], round));
    setup.ms[s].push_back(bench::ms_since(start));
    if (!report || report->nodes_excised != kSizes[s]) die("erasure failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("bench_telemetry_redaction." + std::to_string(::getpid()));
  const char* names[] = {"no telemetry file", "file listing none of the ids", "file listing some of the ids"};
  Setup setups[3];
  for (int t = 0; t < 3; ++t) {
    const auto dir = root / std::to_string(t);
    std::filesystem::create_directories(dir);
    build(setups[t], dir, static_cast<Telemetry>(t), megabytes, rounds);
  }
  // Telemetry off in the measured sessions; the rounds interleaved, so that the machine's
  // load falls on all three alike.
  std::shared_ptr<Engine> engines[3];
  for (int t = 0; t < 3; ++t) engines[t] = open_engine(setups[t].db);
  for (int round = 0; round < rounds; ++round) {
    for (int t = 0; t < 3; ++t) measure(setups[t], *engines[t], round);
  }
  for (auto& engine : engines) {
    if (!engine->close()) die("close failed");
  }
  std::printf("telemetry file %zu MB, %d rounds, load %s\n", megabytes, rounds, bench::load_averages().c_str());
  std::printf("%-32s %14s %14s\n", "remembered telemetry", "1 row (ms)", "40 rows (ms)");
  for (int t = 0; t < 3; ++t) {
    std::printf("%-32s %14.2f %14.2f\n", names[t], bench::median(setups[t].ms[0]), bench::median(setups[t].ms[1]));
  }
  for (int t = 1; t < 3; ++t) {
    std::printf("ratio %-26s %13.1fx %13.1fx\n", names[t],
                bench::median(setups[t].ms[0]) / bench::median(setups[0].ms[0]),
                bench::median(setups[t].ms[1]) / bench::median(setups[0].ms[1]));
  }
  std::filesystem::remove_all(root);
  return 0;
}
