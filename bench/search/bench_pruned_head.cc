// The pruned text head where it reads the most: rows that tie, filters that refuse most
// rows, and the memory its searches hold and give back. Side by side in one run and one
// process, each query in each mode in turn (so a change of the machine's load falls on
// both alike):
//  - pruned:      the engine as it is;
//  - every match: the same engine with pruning switched off, so each arm ranks every
//                 matching row (FTS5's rank order), as before the head was pruned.
//
// Sections (--sections, default all):
//  ties     A file of log lines (every line the same number of words) among SciFact
//           notes: of its N notes, N/2 are log lines holding "logline", N/4 hold
//           "heartbeat" and N/10 "rollover", so each of these words ties that many rows on
//           one score. Queries: each word alone, and each word with SciFact claims;
//           search_text_only at limit 10 (a head of 100 bodies) and search at limit 10 (a
//           head of 10). Prints the median of each mode, the ratio pruned / every match,
//           and the growth of the pruned head from N/4 to N/2 tied rows.
//  filters  The same file, search at limit 10 with a filter that refuses most rows: kind
//           "note" (every log line is refused) on a word alone and with claims, and
//           status and created_after on claims (a row without a vector row is refused:
//           every row of a file written without an embedder).
//  memory   In a fresh process on the note file (--notes): RssAnon before the open, after
//           it, at its highest (sampled every millisecond) during 24 filtered searches
//           (status and created_after on claims, one at a time, so each of the 8 reader
//           threads runs three), after them, the same for 8 threads running 3 each, and
//           after close().
//  scifact  The SciFact claims on the note file, search_text_only at limits 10 and 100 and
//           search at limit 10.
//  threads  8 threads searching at once on the note file, each mode twice in turn: the
//           claims by search_text_only at limit 10, and by search filtered by status.
//
// Run: build/bin/bench_pruned_head --notes /path/notes-1000000.db --ties 1000000
//                                  [--work /tmp/korvane-head] [--rounds 5] [--claims 40]
//                                  [--sections ties,filters,memory,scifact]
// The tie file is written once into the work folder and reused. The note file is opened
// as it is (the engine writes to it: give it a copy of a shared file).
// For a profiler: --profile "<query>" runs only the pruned search_text_only of that query
// on the tie file, --rounds times (with --filter-kind K, search at limit 10 with a kind
// filter instead; with --every-match, ranking every match).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_child.h"
#include "bench_engine.h"
#include "bench_stats.h"
#include "engine/search/pruned_lexical_head.h"
#include "engine/search/search_request.h"
#include "note_corpus.h"
#include "note_store.h"
#include "search/bench_support.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

namespace fs = std::filesystem;

struct Options {
  std::string notes;
  size_t tie_notes = 1'000'000;
  fs::path work = "/tmp/korvane-head";
  int rounds = 5;
  size_t claims = 40;
  std::string sections = "ties,filters,memory,scifact,threads";
  std::string profile;
  std::string filter_kind;
  bool wants(const char* section) const { return sections.find(section) != std::string::npos; }
};

// ---- the tie file ----------------------------------------------------------------------

// Log line `i`: the same number of words whatever `i` is, "logline" in every one,
// "heartbeat" in every second, "rollover" in every fifth.
std::string log_line(size_t i) {
  const char* beat = i % 2 == 0 ? "heartbeat" : "pulse";
  const char* turn = i % 5 == 0 ? "rollover" : "steady";
  return bench::note_body("logline " + std::string(beat) + " " + turn + " service host" + std::to_string(i % 997) +
                          " reported code c" + std::to_string(i));
}

// N notes, every second one a log line (kind "event"), the others SciFact notes.
std::string tie_file(const fs::path& dir, size_t notes) {
  fs::create_directories(dir);
  const std::string path = (dir / ("ties-" + std::to_string(notes) + ".db")).string();
  const std::string marker = path + ".complete";
  if (fs::exists(marker)) return path;
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) fs::remove(path + suffix);
  bench::NoteCorpus corpus;
  const auto started = Clock::now();
  {
    auto engine = bench::open_engine(path);
    std::vector<PreparedWrite> batch;
    for (size_t n = 0; n < notes; ++n) {
      NodeWrite node = bench::NoteCorpus::node_write(corpus.next());
      if (n % 2 == 1) {
        node.kind = "event";
        node.body = log_line(n / 2);
      }
      batch.push_back(std::move(node));
      if (batch.size() == bench::kNoteBatch || n + 1 == notes) {
        if (auto written = engine->write(batch); !written) bench::die("write failed: " + written.error().text());
        batch.clear();
      }
    }
    (void)engine->close();
  }
  std::ofstream(marker) << bench::ms_since(started) / 1e3 << "\n";
  std::printf("wrote %zu notes in %.1f s: %s\n", notes, bench::ms_since(started) / 1e3, path.c_str());
  return path;
}

// ---- searches ---------------------------------------------------------------------------

SearchResult text_only(Engine& engine, const std::string& query, uint64_t limit) {
  auto found = engine.search_text_only_view_with_limit(query, {}, limit);
  if (!found) bench::die("search_text_only failed: " + found.error().text());
  return std::move(*found);
}

SearchResult hybrid(Engine& engine, const std::string& query, uint64_t limit,
                    const std::optional<SearchFilter>& filter) {
  HybridSearchRequest request;
  request.query = query;
  request.limit = limit;
  request.filter = filter;
  auto found = engine.search_reranked_view_with_limit(request);
  if (!found) bench::die("search failed: " + found.error().text());
  return std::move(*found);
}

using Run = std::function<SearchResult(Engine&, const std::string&)>;

struct Case {
  std::string name;
  std::vector<std::string> queries;
  Run run;
  int rounds = 1;
};

struct Timed {
  double pruned_ms = 0;
  double every_ms = 0;
  size_t differing = 0;
};

std::vector<std::string> answer_of(const SearchResult& result) {
  std::vector<std::string> out;
  for (const SearchHit& hit : result.results) out.push_back(hit.id + "/" + std::to_string(hit.score));
  return out;
}

// The median time of a query in each mode (each query `rounds` times in each, the modes
// in turn, which one goes first alternating), and how many answers differ between them.
Timed side_by_side(Engine& engine, const Case& c) {
  std::vector<double> ms[2];
  size_t differing = 0;
  for (int r = 0; r < c.rounds; ++r) {
    for (const std::string& query : c.queries) {
      std::vector<std::string> answers[2];
      for (int m = 0; m < 2; ++m) {
        const int mode = (m + r) % 2;  // 0: pruned
        set_lexical_pruning(mode == 0);
        const auto t0 = Clock::now();
        SearchResult result = c.run(engine, query);
        ms[mode].push_back(bench::ms_since(t0));
        answers[mode] = answer_of(result);
      }
      if (answers[0] != answers[1]) ++differing;
    }
  }
  set_lexical_pruning(true);
  return {bench::median(ms[0]), bench::median(ms[1]), differing};
}

void print_row(const std::string& name, const Timed& t) {
  std::printf("  %-56s %9.1f ms %9.1f ms %7.2fx%s\n", name.c_str(), t.pruned_ms, t.every_ms,
              t.pruned_ms / t.every_ms, t.differing ? "  ANSWERS DIFFER" : "");
}

void print_header(const std::string& title) {
  std::printf("\n%s (load average %s)\n  %-56s %12s %12s %8s\n", title.c_str(), bench::load_averages().c_str(), "",
              "pruned", "every match", "ratio");
}

std::vector<std::string> with_word(const std::string& word, const std::vector<std::string>& claims) {
  std::vector<std::string> out;
  for (const std::string& claim : claims) out.push_back(word + " " + claim);
  return out;
}

Run text_only_at(uint64_t limit) {
  return [limit](Engine& e, const std::string& q) { return text_only(e, q, limit); };
}

Run hybrid_at(uint64_t limit, std::optional<SearchFilter> filter = std::nullopt) {
  return [limit, filter](Engine& e, const std::string& q) { return hybrid(e, q, limit, filter); };
}

void ties(const Options& o, const std::vector<std::string>& claims) {
  const std::string path = tie_file(o.work, o.tie_notes);
  auto engine = bench::open_engine(path);
  (void)text_only(*engine, "logline", 10);  // the file's pages
  const size_t n = o.tie_notes;
  const struct {
    const char* word;
    size_t tied;
  } words[] = {{"rollover", n / 10}, {"heartbeat", n / 4}, {"logline", n / 2}};
  print_header("tied rows in a file of " + std::to_string(n) + " notes, median ms");
  Timed alone[3];
  for (size_t w = 0; w < 3; ++w) {
    const std::string tied = std::to_string(words[w].tied) + " tied, ";
    const std::vector<Case> cases = {
        {tied + "search_text_only limit 10, the word", {words[w].word}, text_only_at(10), o.rounds},
        {tied + "search limit 10, the word", {words[w].word}, hybrid_at(10), o.rounds},
        {tied + "search_text_only limit 10, word + claim", with_word(words[w].word, claims), text_only_at(10)},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
      const Timed t = side_by_side(*engine, cases[c]);
      if (c == 0) alone[w] = t;
      print_row(cases[c].name, t);
    }
  }
  std::printf("  search_text_only of the word, %zu tied rows against %zu: pruned %.2fx, every match %.2fx\n", n / 2,
              n / 4, alone[2].pruned_ms / alone[1].pruned_ms, alone[2].every_ms / alone[1].every_ms);
  (void)engine->close();
}

void filters(const Options& o, const std::vector<std::string>& claims) {
  const std::string path = tie_file(o.work, o.tie_notes);
  auto engine = bench::open_engine(path);
  SearchFilter notes_only;
  notes_only.kind = "note";
  SearchFilter by_status;
  by_status.status = "archived";
  SearchFilter by_time;
  by_time.created_after = 0;
  print_header("filters that refuse most rows, search limit 10, median ms");
  const std::vector<Case> cases = {
      {"kind note, \"heartbeat\" (refuses every row)", {"heartbeat"}, hybrid_at(10, notes_only), o.rounds},
      {"kind note, \"heartbeat\" + claim", with_word("heartbeat", claims), hybrid_at(10, notes_only)},
      {"status, claim (refuses every row)", claims, hybrid_at(10, by_status)},
      {"created_after, claim (refuses every row)", claims, hybrid_at(10, by_time)},
  };
  for (const Case& c : cases) print_row(c.name, side_by_side(*engine, c));
  (void)engine->close();
}

void scifact(const Options& o, const std::vector<std::string>& claims) {
  auto engine = bench::open_engine(o.notes);
  print_header("SciFact claims on " + o.notes + ", median ms");
  const std::vector<Case> cases = {
      {"search_text_only, limit 10", claims, text_only_at(10)},
      {"search_text_only, limit 100", claims, text_only_at(100)},
      {"search, limit 10", claims, hybrid_at(10)},
  };
  for (const Case& c : cases) print_row(c.name, side_by_side(*engine, c));
  (void)engine->close();
}

int profile(const Options& o) {
  auto engine = bench::open_engine(tie_file(o.work, o.tie_notes));
  std::optional<SearchFilter> filter;
  if (!o.filter_kind.empty()) filter = SearchFilter{.kind = o.filter_kind};
  const auto t0 = Clock::now();
  for (int r = 0; r < o.rounds; ++r) {
    if (filter) {
      (void)hybrid(*engine, o.profile, 10, filter);
    } else {
      (void)text_only(*engine, o.profile, 10);
    }
  }
  std::printf("%.1f ms per search\n", bench::ms_since(t0) / o.rounds);
  (void)engine->close();
  return 0;
}

// Queries per second of 8 threads that search the claims, each its share, in one mode.
double queries_per_second(Engine& engine, const std::vector<std::string>& claims, const Run& run, bool pruning) {
  set_lexical_pruning(pruning);
  constexpr size_t kThreads = 8;
  const auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (size_t t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t i = t; i < claims.size(); i += kThreads) (void)run(engine, claims[i]);
    });
  }
  for (std::thread& w : workers) w.join();
  set_lexical_pruning(true);
  return static_cast<double>(claims.size()) / (bench::ms_since(t0) / 1e3);
}

void threads(const Options& o, const std::vector<std::string>& claims) {
  auto engine = bench::open_engine(o.notes);
  SearchFilter by_status;
  by_status.status = "archived";
  std::printf("\n8 threads searching the claims on %s, queries per second (load average %s)\n", o.notes.c_str(),
              bench::load_averages().c_str());
  const std::pair<const char*, Run> runs[] = {{"search_text_only, limit 10", text_only_at(10)},
                                              {"search, limit 10, status (refuses every row)", hybrid_at(10, by_status)}};
  for (const auto& [name, run] : runs) {
    double qps[2] = {0, 0};
    for (int round = 0; round < 2; ++round) {
      for (int m = 0; m < 2; ++m) qps[m] += queries_per_second(*engine, claims, run, m == 0) / 2;
    }
    std::printf("  %-52s pruned %8.1f, every match %8.1f (%.2fx the time)\n", name, qps[0], qps[1], qps[1] / qps[0]);
  }
  (void)engine->close();
}

// ---- memory -----------------------------------------------------------------------------

// The highest RssAnon while it runs.
class PeakSampler {
 public:
  PeakSampler() : peak_(bench::rss_anon_kb()), thread_([this] { sample(); }) {}
  long finish() {
    stop_.store(true);
    thread_.join();
    return std::max(peak_.load(), bench::rss_anon_kb());
  }

 private:
  void sample() {
    while (!stop_.load()) {
      peak_.store(std::max(peak_.load(), bench::rss_anon_kb()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_;
  std::thread thread_;
};

// The child: its figures (kB, then ms) on one line.
int memory_child(const std::string& path, const std::vector<std::string>& claims) {
  const long before = bench::rss_anon_kb();
  auto engine = bench::open_engine(path);
  const long opened = bench::rss_anon_kb();
  SearchFilter by_status;
  by_status.status = "archived";
  SearchFilter by_time;
  by_time.created_after = 0;
  const auto search = [&](size_t i) {
    (void)hybrid(*engine, claims[i % claims.size()], 10, i % 2 ? by_time : by_status);
  };
  PeakSampler serial;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < 24; ++i) search(i);
  const double serial_ms = bench::ms_since(t0);
  const long serial_peak = serial.finish();
  const long serial_after = bench::rss_anon_kb();
  PeakSampler parallel;
  const auto t1 = Clock::now();
  std::vector<std::thread> workers;
  for (size_t t = 0; t < 8; ++t) {
    workers.emplace_back([&search, t] {
      for (size_t i = 0; i < 3; ++i) search(24 + t * 3 + i);
    });
  }
  for (std::thread& w : workers) w.join();
  const double parallel_ms = bench::ms_since(t1);
  const long parallel_peak = parallel.finish();
  const long parallel_after = bench::rss_anon_kb();
  if (!engine->close()) return 1;
  engine.reset();
  const long closed = bench::rss_anon_kb();
  std::printf("%ld %ld %ld %ld %ld %ld %ld %.1f %.1f\n", before, opened, serial_peak, serial_after, parallel_peak,
              parallel_after, closed, serial_ms, parallel_ms);
  return 0;
}

void memory_section(const Options& o) {
  for (const bool pruning : {true, false}) {
    std::vector<std::string> args = {"--memory-child", o.notes, "--claims", std::to_string(o.claims)};
    if (!pruning) args.push_back("--every-match");
    auto out = bench::output_of_self("bench_pruned_head", args);
    long f[7];
    double serial_ms = 0, parallel_ms = 0;
    if (!out || std::sscanf(out->c_str(), "%ld %ld %ld %ld %ld %ld %ld %lf %lf", &f[0], &f[1], &f[2], &f[3], &f[4],
                            &f[5], &f[6], &serial_ms, &parallel_ms) != 9) {
      bench::die("the measuring child failed");
    }
    const auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    std::printf("\nRssAnon in MB, %s, filtered searches (status, created_after) on %s (load average %s)\n",
                pruning ? "pruned" : "every match", o.notes.c_str(), bench::load_averages().c_str());
    std::printf("  before open %.0f, after open %.0f\n", mb(f[0]), mb(f[1]));
    std::printf("  24 searches one at a time (%.0f ms): peak %.0f (+%.0f over open), after %.0f (+%.0f)\n",
                serial_ms, mb(f[2]), mb(f[2] - f[1]), mb(f[3]), mb(f[3] - f[1]));
    std::printf("  8 threads x 3 searches (%.0f ms): peak %.0f (+%.0f over open), after %.0f (+%.0f)\n",
                parallel_ms, mb(f[4]), mb(f[4] - f[1]), mb(f[5]), mb(f[5] - f[1]));
    std::printf("  after close %.0f (+%.0f over before the open)\n", mb(f[6]), mb(f[6] - f[0]));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  bool every_match = false;
  std::string child;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--notes") {
      o.notes = next();
    } else if (arg == "--ties") {
      o.tie_notes = std::strtoul(next().c_str(), nullptr, 10);
    } else if (arg == "--work") {
      o.work = next();
    } else if (arg == "--rounds") {
      o.rounds = std::atoi(next().c_str());
    } else if (arg == "--claims") {
      o.claims = std::strtoul(next().c_str(), nullptr, 10);
    } else if (arg == "--sections") {
      o.sections = next();
    } else if (arg == "--profile") {
      o.profile = next();
    } else if (arg == "--filter-kind") {
      o.filter_kind = next();
    } else if (arg == "--memory-child") {
      child = next();
    } else if (arg == "--every-match") {
      every_match = true;
    } else {
      bench::die("unknown argument " + arg);
    }
  }
  std::vector<std::string> claims = bench::scifact_claims();
  if (claims.size() > o.claims) claims.resize(o.claims);
  if (!child.empty()) {
    set_lexical_pruning(!every_match);
    return memory_child(child, claims);
  }
  if (!o.profile.empty()) {
    set_lexical_pruning(!every_match);
    return profile(o);
  }
  if (o.wants("ties")) ties(o, claims);
  if (o.wants("filters")) filters(o, claims);
  if (o.notes.empty()) return 0;
  if (o.wants("memory")) memory_section(o);
  if (o.wants("scifact")) scifact(o, claims);
  if (o.wants("threads")) threads(o, claims);
  return 0;
}
