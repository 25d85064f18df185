// The write-ahead log beside searching threads, with and without its bound, side by side in
// one run: a file of 20,000 notes, three threads calling search in a loop, and one writer
// of ten notes per batch (words the searches do not look for), paced (a batch every 50 ms)
// and unpaced. For each road it prints
// the largest "-wal" size, the searches done in the first and in the last 10 s, the worst
// search latency, and the worst latency of a search that overlapped a truncation of the
// log (it waited while the engine held its readers). Then the write road alone (no
// reader): batches per second with the bound against without, in alternating rounds.
//
// Run: build/bin/bench_wal_bound [seconds per road, default 30] [notes, default 20000]
// The unbounded unpaced road stops early once its log passes 2 GB (the disk is shared).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_engine.h"
#include "bench_stats.h"
#include "engine/engine.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "write/wal_bench_support.h"

using namespace korvane;
using bench::kWords;
using bench::wal_size;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kSearchers = 3;
constexpr int kBatch = 10;
constexpr uint64_t kWalCap = 2'000'000'000;
constexpr double kWindowSeconds = 10;

// The file's notes use the searched words; the notes written during a road do not, so
// that the searches do not slow down because they find more rows as the file grows.
std::vector<PreparedWrite> batch_of(uint64_t first, size_t n, bool searched_words) {
  std::vector<PreparedWrite> items;
  for (uint64_t i = first; i < first + n; ++i) {
    NodeWrite node;
    node.kind = "note";
    node.body = searched_words ? bench::searched_note_body(i)
                               : std::string(R"({"text":"memo )") + std::to_string(i) + R"( written later on"})";
    node.source_id = "bench";
    items.push_back(std::move(node));
  }
  return items;
}

void write_or_die(Engine& engine, const std::vector<PreparedWrite>& items) {
  if (!engine.write(items)) {
    std::fprintf(stderr, "write failed\n");
    std::exit(1);
  }
}

struct Road {
  uint64_t largest_wal = 0;
  uint64_t first_window = 0, last_window = 0;
  double worst_ms = 0, worst_overlapping_ms = 0;
  uint64_t writes = 0;
  double seconds = 0;
  bool capped = false;
  WalBoundStats stats;
};

Road run_road(const std::string& base, const std::string& db, bool bounded, bool paced, double seconds) {
  fs::copy_file(base, db, fs::copy_options::overwrite_existing);
  auto engine = bench::open_engine(db);
  if (!bounded) engine->wal_truncation().set_bound_bytes(0);
  Road road;
  std::atomic<bool> stop{false};
  std::vector<std::vector<std::pair<double, double>>> searches(kSearchers);  // (end s, latency ms)
  std::vector<double> worst_overlapping(kSearchers, 0);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kSearchers; ++t) {
    threads.emplace_back([&, t] {
      HybridSearchRequest request;
      for (uint64_t i = 0; !stop.load(); ++i) {
        request.query = std::string(kWords[(i + t) % 16]) + " " + kWords[(i * 7 + t) % 16];
        const uint64_t truncations = engine->wal_truncation().stats().truncations;
        const auto began = Clock::now();
        if (!engine->search_reranked_view_with_limit(request)) {
          std::fprintf(stderr, "search failed\n");
          std::exit(1);
        }
        const double ms = bench::ms_since(began);
        searches[t].emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), ms);
        if (engine->wal_truncation().stats().truncations != truncations) {
          worst_overlapping[t] = std::max(worst_overlapping[t], ms);
        }
      }
    });
  }
  uint64_t next = 1'000'000;
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    write_or_die(*engine, batch_of(next, kBatch, false));
    next += kBatch;
    ++road.writes;
    road.largest_wal = std::max(road.largest_wal, wal_size(db));
    if (road.largest_wal > kWalCap) {
      road.capped = true;
      break;
    }
    if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  road.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop.store(true);
  for (auto& t : threads) t.join();
  road.stats = engine->wal_truncation().stats();
  engine->close();
  for (int t = 0; t < kSearchers; ++t) {
    for (const auto& [end, ms] : searches[t]) {
      road.worst_ms = std::max(road.worst_ms, ms);
      if (end <= kWindowSeconds) ++road.first_window;
      if (end > road.seconds - kWindowSeconds) ++road.last_window;
    }
    road.worst_overlapping_ms = std::max(road.worst_overlapping_ms, worst_overlapping[t]);
  }
  fs::remove(db);
  fs::remove(db + "-wal");
  fs::remove(db + "-shm");
  return road;
}

void print_road(const char* name, const Road& r) {
  std::printf("  %-10s largest -wal %9.1f MB   searches first 10 s %6llu, last 10 s %6llu   worst search %7.1f ms"
              "   worst beside a truncation %7.1f ms   writes %6llu in %5.1f s   truncations %llu (missed %llu, "
              "longest hold %llu ms)%s\n",
              name, static_cast<double>(r.largest_wal) / 1e6, static_cast<unsigned long long>(r.first_window),
              static_cast<unsigned long long>(r.last_window), r.worst_ms, r.worst_overlapping_ms,
              static_cast<unsigned long long>(r.writes), r.seconds, static_cast<unsigned long long>(r.stats.truncations),
              static_cast<unsigned long long>(r.stats.missed), static_cast<unsigned long long>(r.stats.longest_hold_ms),
              r.capped ? "   (stopped at the 2 GB cap)" : "");
}

// Batches per second of the write road alone, bounded or not, in alternating rounds.
double write_rate(const std::string& base, const std::string& db, bool bounded, int writes) {
  fs::copy_file(base, db, fs::copy_options::overwrite_existing);
  auto engine = bench::open_engine(db);
  if (!bounded) engine->wal_truncation().set_bound_bytes(0);
  const auto start = Clock::now();
  for (int i = 0; i < writes; ++i) {
    write_or_die(*engine, batch_of(1'000'000 + static_cast<uint64_t>(i) * kBatch, kBatch, false));
  }
  const double rate = writes / std::chrono::duration<double>(Clock::now() - start).count();
  engine->close();
  fs::remove(db);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30;
  const uint64_t notes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
  const fs::path dir = fs::temp_directory_path() / ("korvane-wal-bound-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string base = (dir / "base.db").string(), db = (dir / "run.db").string();
  {
    auto engine = bench::open_engine(base);
    for (uint64_t i = 0; i < notes; i += 1000) write_or_die(*engine, batch_of(i, 1000, true));
    engine->close();
  }
  std::printf("%llu notes (%.1f MB), %d searching threads, batches of %d notes, %.0f s per road, bound %llu MiB, "
              "load %s\n",
              static_cast<unsigned long long>(notes), static_cast<double>(fs::file_size(base)) / 1e6, kSearchers, kBatch,
              seconds, static_cast<unsigned long long>(WalTruncation::kDefaultBoundBytes >> 20),
              bench::load_averages().c_str());
  for (const bool paced : {true, false}) {
    std::printf("%s writer:\n", paced ? "paced (a batch every 50 ms)" : "unpaced");
    const Road with = run_road(base, db, true, paced, seconds);
    print_road("bound", with);
    const Road without = run_road(base, db, false, paced, seconds);
    print_road("no bound", without);
    std::printf("  ratio of the largest -wal, no bound / bound: %.1fx; last-10-s searches, bound / no bound: %.2fx\n",
                static_cast<double>(without.largest_wal) / static_cast<double>(std::max<uint64_t>(with.largest_wal, 1)),
                static_cast<double>(with.last_window) / static_cast<double>(std::max<uint64_t>(without.last_window, 1)));
  }

  // The write road alone: the bound's look at the log after each commit, and its
  // truncations, against none; the order alternates from round to round.
  constexpr int kRounds = 6, kWrites = 3000;
  std::vector<double> ratios;
  double bound_rate = 0, free_rate = 0;
  for (int round = 0; round < kRounds; ++round) {
    double with = 0, without = 0;
    if (round % 2 == 0) {
      with = write_rate(base, db, true, kWrites);
      without = write_rate(base, db, false, kWrites);
    } else {
      without = write_rate(base, db, false, kWrites);
      with = write_rate(base, db, true, kWrites);
    }
    ratios.push_back(with / without);
    bound_rate += with / kRounds;
    free_rate += without / kRounds;
  }
  std::printf("write road alone (%d batches of %d, %d rounds): %.0f batches/s with the bound, %.0f without; "
              "median ratio %.3f (load %s)\n",
              kWrites, kBatch, kRounds, bound_rate, free_rate, bench::median(ratios), bench::load_averages().c_str());
  fs::remove_all(dir);
  return 0;
}
