// Text search over an agent's memory of many notes (note_corpus.h: SciFact sentences, 20
// notes per source, copies of short notes), the SciFact claims as queries, side by side in
// one run and one process:
//  - pruned:      the engine as it is (its lexical arms read each phrase's rows from the
//                 index once and score only the rows whose bounds can reach their heads);
//  - every match: the same engine with pruning switched off, so each arm ranks every
//                 matching row (FTS5's rank order), as before;
//  - hand-written: the bare FTS5 statement a do-it-yourself store would run on a
//                 connection of its own ("... MATCH ?1 ORDER BY rank LIMIT n", the bodies
//                 read), which ranks every match too.
// Each query runs in each mode in turn, so a change of the machine's load falls on all
// alike. For each size: p50 and p99 of search_text_only at limits 10 and 100, of search
// (no embedder) at limit 10 and of the hand-written statement, the ratio pruned / every
// match, the queries per second of 8 threads in each mode, the heads the bound pruned (with
// the rows each one read from the index and the rows it scored), and whether the pruned
// answers equal the others (they must, hit for hit).
// Run: build/bin/bench_note_search [sizes, e.g. 100000,1000000] [queries] [work dir] [seconds per throughput run]
//                                  [profile: only the pruned search_text_only, for a profiler]
// The files stay in the work dir (default /tmp/korvane-notes) for later runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "bench_stats.h"
#include "engine/search/pruned_lexical_head.h"
#include "engine/search/search_request.h"
#include "engine/store/connection_setup.h"
#include "note_store.h"
#include "query/text_query.h"
#include "search/bench_support.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Mode {
  const char* name;
  bool pruning;
};

std::vector<std::string> bodies_of(const SearchResult& result) {
  std::vector<std::string> out;
  for (const SearchHit& hit : result.results) out.push_back(hit.body);
  return out;
}

// The hand-written store's search: the best `limit` rows by FTS5's rank, bodies read.
size_t hand_written(sql::Connection& conn, const std::string& claim, int limit) {
  const std::string expression = query::compile_text_query(claim);
  auto stmt = conn.prepare_cached("SELECT rowid, body FROM search_index WHERE search_index MATCH ?1 ORDER BY rank LIMIT " +
                                  std::to_string(limit));
  if (!stmt || !stmt->bind_all(expression)) bench::die("hand-written statement failed");
  size_t rows = 0;
  while (stmt->step().value_or(false)) rows += stmt->column_text(1).empty() ? 0 : 1;
  (void)stmt->reset();
  return rows;
}

struct Search {
  const char* name;
  std::function<SearchResult(Engine&, const std::string&)> run;
};

SearchResult text_only(Engine& engine, const std::string& claim, uint64_t limit) {
  auto found = engine.search_text_only_view_with_limit(claim, {}, limit);
  if (!found) bench::die("search_text_only failed: " + found.error().text());
  return std::move(*found);
}

SearchResult hybrid(Engine& engine, const std::string& claim, uint64_t limit) {
  HybridSearchRequest request;
  request.query = claim;
  request.limit = limit;
  auto found = engine.search_reranked_view_with_limit(request);
  if (!found) bench::die("search failed: " + found.error().text());
  return std::move(*found);
}

// Queries per second of `threads` threads searching for `seconds` in one mode.
double throughput(Engine& engine, const std::vector<std::string>& claims, bool pruning, int threads, double seconds) {
  set_lexical_pruning(pruning);
  std::atomic<size_t> next{0}, done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  const auto started = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        (void)text_only(engine, claims[next.fetch_add(1) % claims.size()], 10);
        done.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  set_lexical_pruning(true);
  return static_cast<double>(done.load()) / elapsed;
}

void run_size(const std::filesystem::path& dir, size_t notes, const std::vector<std::string>& claims, size_t queries,
              double seconds) {
  const bench::NoteFile file = bench::note_file(dir, notes);
  auto engine = bench::open_engine(file.path);
  auto bare = open_managed_connection(file.path);
  if (!bare) bench::die("bench connection failed");
  const std::vector<Search> searches = {
      {"search_text_only, limit 10", [](Engine& e, const std::string& c) { return text_only(e, c, 10); }},
      {"search_text_only, limit 100", [](Engine& e, const std::string& c) { return text_only(e, c, 100); }},
      {"search, limit 10", [](Engine& e, const std::string& c) { return hybrid(e, c, 10); }},
  };
  const Mode modes[] = {{"pruned", true}, {"every match", false}};
  // Warm each reader's statement cache and the file's pages.
  for (size_t i = 0; i < 16; ++i) {
    for (const Mode& mode : modes) {
      set_lexical_pruning(mode.pruning);
      (void)text_only(*engine, claims[i % claims.size()], 10);
    }
  }
  std::vector<std::vector<std::vector<double>>> ms(searches.size(), std::vector<std::vector<double>>(2));
  std::vector<double> bare_ms[2];
  size_t differing = 0;
  const LexicalPruningCounts before = lexical_pruning_counts();
  for (size_t q = 0; q < queries; ++q) {
    const std::string& claim = claims[q % claims.size()];
    for (size_t s = 0; s < searches.size(); ++s) {
      std::vector<std::string> answers[2];
      for (size_t m = 0; m < 2; ++m) {
        set_lexical_pruning(modes[m].pruning);
        const auto t0 = Clock::now();
        SearchResult result = searches[s].run(*engine, claim);
        ms[s][m].push_back(bench::ms_since(t0));
        answers[m] = bodies_of(result);
      }
      if (answers[0] != answers[1]) ++differing;
    }
    for (int limit : {10, 100}) {
      const auto t0 = Clock::now();
      (void)hand_written(*bare, claim, limit);
      bare_ms[limit == 10 ? 0 : 1].push_back(bench::ms_since(t0));
    }
  }
  set_lexical_pruning(true);
  const LexicalPruningCounts after = lexical_pruning_counts();
  std::printf("\n%zu notes (%.0f MB), %zu queries, load average %.1f\n", notes,
              static_cast<double>(std::filesystem::file_size(file.path)) / 1e6, queries, bench::load_average());
  std::printf("%-30s %19s %19s %14s\n", "", "pruned p50 / p99", "every match p50/p99", "ratio p50");
  for (size_t s = 0; s < searches.size(); ++s) {
    const double p50 = percentile(ms[s][0], 0.5), p50_all = percentile(ms[s][1], 0.5);
    std::printf("%-30s %8.1f / %6.1f ms %8.1f / %6.1f ms %13.2fx\n", searches[s].name, p50, percentile(ms[s][0], 0.99),
                p50_all, percentile(ms[s][1], 0.99), p50 / p50_all);
  }
  std::printf("%-30s %8.1f / %6.1f ms (limit 10), %.1f / %.1f ms (limit 100)\n", "hand-written FTS5, every match",
              percentile(bare_ms[0], 0.5), percentile(bare_ms[0], 0.99), percentile(bare_ms[1], 0.5),
              percentile(bare_ms[1], 0.99));
  std::printf("heads pruned %llu, ranked every match %llu; answers that differ between the modes: %zu\n",
              static_cast<unsigned long long>(after.pruned - before.pruned),
              static_cast<unsigned long long>(after.not_pruned - before.not_pruned), differing);
  const double heads = static_cast<double>(std::max<uint64_t>(after.pruned - before.pruned, 1));
  std::printf("per pruned head: %.0f rows of its phrases read from the index, %.0f rows scored\n",
              static_cast<double>(after.phrase_rows - before.phrase_rows) / heads,
              static_cast<double>(after.rows_scored - before.rows_scored) / heads);
  if (seconds > 0) {
    const double pruned_qps = throughput(*engine, claims, true, 8, seconds);
    const double every_qps = throughput(*engine, claims, false, 8, seconds);
    std::printf("8 threads, search_text_only limit 10: pruned %.1f queries/s, every match %.1f queries/s (%.2fx)\n",
                pruned_qps, every_qps, pruned_qps / every_qps);
  }
  (void)engine->close();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured, even into a file
  const std::vector<size_t> sizes = bench::parse_list(argc > 1 ? argv[1] : "100000");
  const size_t queries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300;
  const std::filesystem::path dir = argc > 3 ? argv[3] : "/tmp/korvane-notes";
  const double seconds = argc > 4 ? std::atof(argv[4]) : 20.0;
  const std::vector<std::string> claims = bench::scifact_claims();
  if (argc > 5 && std::string(argv[5]) == "profile") {
    for (size_t notes : sizes) {
      auto engine = bench::open_engine(bench::note_file(dir, notes).path);
      const auto t0 = Clock::now();
      for (size_t q = 0; q < queries; ++q) (void)text_only(*engine, claims[q % claims.size()], 10);
      std::printf("%zu notes: %.1f ms per search\n", notes, bench::ms_since(t0) / static_cast<double>(queries));
      (void)engine->close();
    }
    return 0;
  }
  std::printf("text search over notes, %zu claims as queries, load average %.1f at start\n", claims.size(),
              bench::load_average());
  for (size_t notes : sizes) run_size(dir, notes, claims, queries, seconds);
  return 0;
}
