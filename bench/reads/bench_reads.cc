// Node reads through the engine (one request on a reader thread) against the same SELECT
// text run on a connection of its own in this process, measured in alternation over
// 100,000 nodes of mixed kinds: get-many of 100 ids, and list by kind with one predicate
// and limit 100. Prints p50 and p99 of both and the engine/bare ratios.
//
//   bench_reads [rounds=2000] [nodes=100000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "engine/store/connection_setup.h"
#include "engine/engine.h"
#include "engine/read/node_reads.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

// Each node's kind is picked by its index modulo 5, so every kind holds a fifth of the nodes; the
// timed loop and the throughput callers rotate through these five kinds.
constexpr const char* kKinds[] = {"note", "task", "doc", "email", "meeting"};
// Statuses are drawn at random per node, so a kind and status pair holds about nodes/20 nodes
// (5,000 at the default), enough for the list checks that demand exactly kListLimit rows.
constexpr const char* kStatuses[] = {"open", "done", "blocked", "archived"};
constexpr size_t kIdsPerGet = 100;
constexpr uint64_t kListLimit = 100;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_reads: %s\n", what);
  std::exit(1);
}

// Seed 7 makes the bodies the same on every run; logical ids are "n0" to "n<nodes-1>", the range
// the get-many draws pick from.
void fill(Engine& engine, size_t nodes) {
  std::mt19937 rng(7);
  constexpr size_t kBatch = 5000;
  for (size_t start = 0; start < nodes; start += kBatch) {
    std::vector<PreparedWrite> batch;
    for (size_t i = start; i < std::min(nodes, start + kBatch); ++i) {
      NodeWrite node;
      node.kind = kKinds[i % 5];
      node.logical_id = "n" + std::to_string(i);
      node.source_id = "bench";
      // The generator is called twice per node, status first and priority second, so the order of
      // these calls fixes which body each node gets.
      node.body = std::string("{\"status\":\"") + kStatuses[rng() % 4] + "\",\"priority\":" + std::to_string(rng() % 10) +
                  ",\"created_at\":" + std::to_string(1700000000 + i) + ",\"text\":\"node number " +
                  std::to_string(i) + " of the read benchmark\"}";
      batch.push_back(std::move(node));
    }
    if (!engine.write(batch)) die("write failed");
  }
}

// The bare statements: prepared once on their own connection, bound and stepped per call.
size_t bare_get_many(sql::Connection& conn, const std::vector<std::string>& ids) {
  const ReadView view;
  // The SQL text is whatever get_many_sql builds for this many ids under a default view, so the
  // bare side runs the same statement text the engine uses.
  auto stmt = conn.prepare_cached(get_many_sql(ids.size(), view));
  if (!stmt) die("prepare get-many");
  // Ids go to placeholders 1 to n and the query clock to n+1; for 100 ids the clock is placeholder
  // 101.
  for (size_t i = 0; i < ids.size(); ++i) (void)stmt->bind_text(static_cast<int>(i) + 1, ids[i]);
  (void)stmt->bind_int64(static_cast<int>(ids.size()) + 1, read_query_clock());
  size_t rows = 0;
  // A failed step exits; a step with no row ends the loop; each row is decoded into a record so
  // decoding cost is timed on both sides.
  while (true) {
    auto row = stmt->step();
    if (!row) die("step get-many");
    if (!*row) break;
    auto record = node_record_from_row(*stmt);
    if (!record) die("row get-many");
    ++rows;
  }
  return rows;
}

size_t bare_list(sql::Connection& conn, const std::string& kind, const std::vector<Predicate>& predicates) {
  const ReadView view;
  auto stmt = conn.prepare_cached(list_sql(predicates, view, kListLimit));
  if (!stmt) die("prepare list");
  (void)stmt->bind_text(1, kind);
  (void)stmt->bind_text(2, std::get<std::string>(predicates[0].value()));
  (void)stmt->bind_int64(3, read_query_clock());
  size_t rows = 0;
  while (true) {
    auto row = stmt->step();
    if (!row) die("step list");
    if (!*row) break;
    auto record = node_record_from_row(*stmt);
    if (!record) die("row list");
    ++rows;
  }
  return rows;
}

struct Series {
  std::vector<double> us;
  void add(Clock::duration d) { us.push_back(std::chrono::duration<double, std::micro>(d).count()); }
  // Sorts the samples in place and takes index floor(p * size), clamped to the last; with 2,000
  // samples p 0.99 picks index 1980 and p 0.5 picks index 1000.
  double percentile(double p) {
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<size_t>(p * static_cast<double>(us.size())))];
  }
};

template <class F>
void timed(Series& series, F&& f) {
  const auto start = Clock::now();
  f();
  series.add(Clock::now() - start);
}

// Ratios are engine over bare, so a value above 1 means the engine path took longer.
void report(const char* what, Series& engine, Series& bare) {
  const double e50 = engine.percentile(0.50), e99 = engine.percentile(0.99);
  const double b50 = bare.percentile(0.50), b99 = bare.percentile(0.99);
  std::printf("%-26s engine p50 %8.1f us  p99 %8.1f us | bare p50 %8.1f us  p99 %8.1f us | ratio p50 %.2fx  p99 %.2fx\n",
              what, e50, e99, b50, b99, e50 / b50, e99 / b99);
}

// Reads per second of `threads` callers each alternating get-many and list for `seconds`,
// with the CPU time of the whole process per wall second (cores kept busy).
std::pair<double, double> throughput(Engine& engine, size_t nodes, size_t threads, double seconds) {
  // Each caller writes only its own slot, and the totals are read after every join, so no lock is
  // needed.
  std::vector<size_t> counts(threads, 0);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  // std::clock gives CPU time for the whole process across all threads, which divided by wall time
  // gives the number of cores kept busy.
  const std::clock_t cpu_start = std::clock();
  std::vector<std::thread> callers;
  for (size_t t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 100);
      const std::vector<Predicate> predicates{*Predicate::json_path_eq("$.status", std::string("open"))};
      while (Clock::now() < deadline) {
        std::vector<std::string> ids;
        for (size_t i = 0; i < kIdsPerGet; ++i) ids.push_back("n" + std::to_string(rng() % nodes));
        if (!engine.read_get_many(ids, ReadView{})) die("engine get-many");
        // Counts grow by 2, so the kind index runs 0, 2, 4, 1, 3 and then repeats, reaching all
        // five kinds.
        if (!engine.read_list(kKinds[counts[t] % 5], predicates, kListLimit, ReadView{})) die("engine list");
        counts[t] += 2;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  size_t total = 0;
  for (size_t c : counts) total += c;
  // For example, 10,000 reads and 3.6 s of CPU over 2 s of wall time give 5,000 reads/s and 1.8
  // cores.
  return {static_cast<double>(total) / wall, static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC / wall};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rounds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  const size_t nodes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  // The process id in the name keeps runs that happen at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-bench-reads-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    auto opened = Engine::open_with_choice((dir / "bench.db").string(), NoEmbedderChoice{});
    if (!opened) die(describe_open_error(opened.error()).c_str());
    Engine& engine = *opened->engine;
    const auto fill_start = Clock::now();
    fill(engine, nodes);
    std::printf("filled %zu nodes in %.1f s\n", nodes,
                std::chrono::duration<double>(Clock::now() - fill_start).count());

    // A second connection to the same file, separate from the engine's own, used only by the bare
    // side.
    auto conn = open_managed_connection(engine.path());
    if (!conn) die("open bare connection");

    std::mt19937 rng(11);
    Series engine_get, bare_get, engine_list, bare_list_series;
    for (size_t r = 0; r < rounds; ++r) {
      std::vector<std::string> ids;
      for (size_t i = 0; i < kIdsPerGet; ++i) ids.push_back("n" + std::to_string(rng() % nodes));
      // Kinds rotate by r % 5 and statuses by r % 4, so every 20 rounds cover all 20 pairs.
      const std::string kind = kKinds[r % 5];
      const std::vector<Predicate> predicates{*Predicate::json_path_eq("$.status", std::string(kStatuses[r % 4]))};

      // Alternate which side goes first, so neither always runs on a warmer cache.
      const bool engine_first = r % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        // For r = 1 the engine goes second: side 0 runs the bare reads and side 1 the engine
        // reads.
        if ((side == 0) == engine_first) {
          timed(engine_get, [&] {
            if (!engine.read_get_many(ids, ReadView{})) die("engine get-many");
          });
          timed(engine_list, [&] {
            auto listed = engine.read_list(kind, predicates, kListLimit, ReadView{});
            // The list must come back full at 100 rows; a shorter list exits.
            if (!listed || listed->size() != kListLimit) die("engine list");
          });
        } else {
          timed(bare_get, [&] { (void)bare_get_many(*conn, ids); });
          timed(bare_list_series, [&] {
            if (bare_list(*conn, kind, predicates) != kListLimit) die("bare list");
          });
        }
      }
    }
    std::printf("%zu rounds, alternating\n", rounds);
    report("get-many of 100 ids", engine_get, bare_get);
    report("list kind + 1 predicate", engine_list, bare_list_series);

    // Caller threads at once, without an interpreter in the way (alternating rounds, the
    // best of 2 for each count).
    const size_t counts[] = {1, 2, 4, 8};
    // std::max on pairs compares reads/s first and looks at cores busy only on a tie.
    std::pair<double, double> best[4] = {};
    for (int round = 0; round < 2; ++round) {
      // Counts are the inner loop, so the two runs of each count are separated by runs of the
      // others.
      for (size_t c = 0; c < 4; ++c) best[c] = std::max(best[c], throughput(engine, nodes, counts[c], 2.0));
    }
    for (size_t c = 0; c < 4; ++c) {
      std::printf("%zu caller thread(s): %8.0f reads/s, %.2f cores busy | %.2fx one thread\n", counts[c],
                  best[c].first, best[c].second, best[c].first / best[0].first);
    }
    double load[1] = {0};
    // One-minute load average, printed only when the call fills in its one sample.
    if (getloadavg(load, 1) == 1) std::printf("load average %.1f on %u cores\n", load[0], std::thread::hardware_concurrency());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
