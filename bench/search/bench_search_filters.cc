// Filtered searches and lists on the fixed paths over an agent's memory of many notes
// (note_corpus.h: SciFact sentences, 20 notes a source, bodies as json.dumps writes them),
// in a copy of a file the build before this one wrote (its first open here builds the
// path indexes), with 20 probe notes added: {"text": ..., "status": "probe", "priority":
// 97, "created_at": 4000000000 + i}, and a filterable projection "status" declared. Side
// by side in one run and one process, each query in each mode in turn:
//  - search (no embedder, limit 10) without a filter: the baseline of the goal;
//  - search with status="probe", attributes=[("status", "probe")] and created_after= the
//    probe batch's time (20 notes each): the engine as it is (the filter's rows found
//    through an index and scored alone), and with that switched off (every match read,
//    the filter checked on each row, as before this version);
//  - read_list of kind "note" with $.status = "probe", $.priority = 97 (equalities) and
//    $.created_at >= 4000000000 (a range), 20 notes each: through the path indexes, and by
//    kind as before.
// For each size: p50 / p99 of each, both sides of every ratio, the goals (a filtered p50
// at most 3 x the unfiltered p50 + 20 ms; a list at most 10 ms), and whether both roads
// gave the same answers. Then what the lookups cost: the first open of the copy (building
// the path indexes) against the open after it, measured when the copy is made; and
// writing notes with the path indexes against the same engine with them dropped.
// Run: build/bin/bench_search_filters [sizes, e.g. 100000,1000000] [rounds] [notes folder]
//                                     [work folder] [notes written for the write cost]
// The notes folder holds notes-<size>.db (written by bench_note_search, or the shared
// /work/bench-data/notes); it is only read. The copies stay in the work folder for later
// runs ("<copy>.ready" holds the open figures measured when it was made).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_stats.h"
#include "engine/read/node_reads.h"
#include "engine/search/filter_candidates.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "engine/store/connection_setup.h"
#include "engine/store/filter_lookups.h"
#include "note_store.h"
#include "search/bench_support.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kProbeNotes = 20;
constexpr int64_t kProbeCreatedAt = 4'000'000'000;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double seconds_of(const std::function<void()>& run) {
  const auto t0 = Clock::now();
  run();
  return bench::ms_since(t0) / 1000.0;
}

// The prepared copy of a notes file: its path, and its first open (which built the
// lookups) and the open after it, in seconds.
struct Copy {
  std::string path;
  double first_open = 0;
  double next_open = 0;
  int64_t probe_time = 0;  // the probe batch's recorded time
};

Copy prepare_copy(const std::filesystem::path& notes_dir, const std::filesystem::path& work, size_t notes) {
  std::filesystem::create_directories(work);
  Copy copy;
  copy.path = (work / ("filters-" + std::to_string(notes) + ".db")).string();
  const std::string marker = copy.path + ".ready";
  if (std::ifstream in(marker); in >> copy.first_open >> copy.next_open >> copy.probe_time) return copy;
  const std::filesystem::path source = notes_dir / ("notes-" + std::to_string(notes) + ".db");
  if (!std::filesystem::exists(source)) bench::die("no notes file " + source.string());
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(copy.path + suffix);
  std::filesystem::copy_file(source, copy.path);
  if (std::filesystem::exists(source.string() + "-wal")) {
    std::filesystem::copy_file(source.string() + "-wal", copy.path + "-wal");
  }
  std::shared_ptr<Engine> engine;
  copy.first_open = seconds_of([&] { engine = bench::open_engine(copy.path); });
  (void)engine->close();
  copy.next_open = seconds_of([&] { engine = bench::open_engine(copy.path); });
  // The probe notes: sentences of the corpus past the file's own notes.
  bench::NoteCorpus corpus(91);
  std::vector<PreparedWrite> probes;
  for (size_t i = 0; i < kProbeNotes; ++i) {
    bench::Note note = corpus.next();
    NodeWrite node;
    node.kind = "note";
    node.logical_id = "probe-" + std::to_string(i);
    node.source_id = "probe";
    node.body = R"({"text": )" + nlohmann::json(note.text).dump(-1, ' ', true) +
                R"(, "status": "probe", "priority": 97, "created_at": )" + std::to_string(kProbeCreatedAt + i) + "}";
    probes.push_back(std::move(node));
  }
  auto written = engine->write(probes);
  if (!written) bench::die("probe write failed: " + written.error().text());
  ProjectionSpec status;
  status.name = "status";
  status.roles = {ProjectionRole::Filterable};
  if (!engine->configure_projections({status}, {})) bench::die("configure_projections failed");
  (void)engine->close();
  auto conn = open_managed_connection(copy.path);
  if (!conn) bench::die("bench connection failed");
  auto time = conn->query_int64("SELECT created_at FROM _korvane_batch_times WHERE first_cursor = ?1",
                                static_cast<int64_t>(written->row_cursors.front()));
  if (!time || !*time) bench::die("the probe batch has no time");
  copy.probe_time = **time;
  std::ofstream(marker) << copy.first_open << " " << copy.next_open << " " << copy.probe_time << "\n";
  return copy;
}

std::vector<std::string> bodies_of(const SearchResult& result) {
  std::vector<std::string> out;
  for (const SearchHit& hit : result.results) out.push_back(hit.body);
  return out;
}

SearchResult search(Engine& engine, const std::string& claim, std::optional<SearchFilter> filter) {
  HybridSearchRequest request;
  request.query = claim;
  request.limit = 10;
  request.filter = std::move(filter);
  auto found = engine.search_reranked_view_with_limit(request);
  if (!found) bench::die("search failed: " + found.error().text());
  return std::move(*found);
}

struct Timings {
  std::vector<double> ms;
  double p50() const { return percentile(ms, 0.5); }
  double p99() const { return percentile(ms, 0.99); }
};

// A filtered search or a list, timed in both roads.
struct Pair {
  std::string name;
  Timings now, before;
  size_t differing = 0;
  size_t answers = 0;  // hits or rows of the last answer
};

void print_pair(const Pair& pair, double goal_ms) {
  std::printf("%-34s %7.1f / %7.1f ms %9.1f / %7.1f ms %8.3fx   %zu rows, %zu answers differ; goal %.1f ms: %s\n",
              pair.name.c_str(), pair.now.p50(), pair.now.p99(), pair.before.p50(), pair.before.p99(),
              pair.now.p50() / pair.before.p50(), pair.answers, pair.differing, goal_ms,
              pair.now.p50() <= goal_ms ? "met" : "NOT met");
}

void run_size(const std::filesystem::path& notes_dir, const std::filesystem::path& work, size_t notes,
              const std::vector<std::string>& claims, size_t rounds) {
  const Copy copy = prepare_copy(notes_dir, work, notes);
  auto engine = bench::open_engine(copy.path);
  std::vector<std::pair<std::string, SearchFilter>> filters(3);
  filters[0].first = "search, status=\"probe\"";
  filters[0].second.status = "probe";
  filters[1].first = "search, attributes status=probe";
  filters[1].second.attributes = {{"status", "probe"}};
  filters[2].first = "search, created_after=probe batch";
  filters[2].second.created_after = copy.probe_time;
  struct List {
    const char* name;
    Predicate predicate;
  };
  const List lists[] = {
      {"read_list, $.status = \"probe\"", *Predicate::json_path_eq("$.status", std::string("probe"))},
      {"read_list, $.priority = 97", *Predicate::json_path_eq("$.priority", int64_t{97})},
      {"read_list, $.created_at >= 4e9", *Predicate::json_path_compare("$.created_at", kProbeCreatedAt, ComparisonOp::Gte)},
  };
  const size_t queries = std::min<size_t>(10, claims.size());
  for (size_t q = 0; q < queries; ++q) (void)search(*engine, claims[q], std::nullopt);  // warm the pages
  Timings unfiltered;
  std::vector<Pair> searches, reads;
  for (const auto& [name, filter] : filters) searches.push_back(Pair{name, {}, {}, 0, 0});
  for (const List& list : lists) reads.push_back(Pair{list.name, {}, {}, 0, 0});
  for (size_t round = 0; round < rounds; ++round) {
    for (size_t q = 0; q < queries; ++q) {
      const std::string& claim = claims[q];
      auto t0 = Clock::now();
      (void)search(*engine, claim, std::nullopt);
      unfiltered.ms.push_back(bench::ms_since(t0));
      for (size_t f = 0; f < filters.size(); ++f) {
        Pair& pair = searches[f];
        t0 = Clock::now();
        const auto got = bodies_of(search(*engine, claim, filters[f].second));
        pair.now.ms.push_back(bench::ms_since(t0));
        pair.answers = got.size();
        if (round > 0) continue;  // the road before is slow: once per query
        set_filter_candidates(false);
        t0 = Clock::now();
        const auto before = bodies_of(search(*engine, claim, filters[f].second));
        pair.before.ms.push_back(bench::ms_since(t0));
        set_filter_candidates(true);
        if (got != before) ++pair.differing;
      }
    }
    for (size_t l = 0; l < std::size(lists); ++l) {
      Pair& pair = reads[l];
      std::vector<NodeRecord> answers[2];
      for (bool indexed : {true, false}) {
        set_list_path_indexes(indexed);
        const auto t0 = Clock::now();
        auto rows = engine->read_list("note", {lists[l].predicate}, 100, ReadView{});
        (indexed ? pair.now : pair.before).ms.push_back(bench::ms_since(t0));
        if (!rows) bench::die("read_list failed: " + rows.error().text());
        answers[indexed ? 0 : 1] = std::move(*rows);
        set_list_path_indexes(true);
      }
      pair.answers = answers[0].size();
      if (answers[0] != answers[1]) ++pair.differing;
    }
  }
  const double goal = 3 * unfiltered.p50() + 20;
  std::printf("\n%zu notes (%.0f MB), %zu claims x %zu rounds, load average %s\n", notes,
              static_cast<double>(std::filesystem::file_size(copy.path)) / 1e6, queries, rounds,
              bench::load_averages().c_str());
  std::printf("%-34s %20s %20s %9s\n", "", "now p50 / p99", "before p50 / p99", "now/before");
  std::printf("%-34s %7.1f / %7.1f ms\n", "search, no filter", unfiltered.p50(), unfiltered.p99());
  for (const Pair& pair : searches) print_pair(pair, goal);
  for (const Pair& pair : reads) print_pair(pair, 10.0);
  std::printf("first open of the copy (builds the path indexes) %.2f s, the open after it %.2f s (%.1fx), measured "
              "when the copy was made\n",
              copy.first_open, copy.next_open, copy.first_open / std::max(copy.next_open, 1e-9));
  (void)engine->close();
}

// Notes written in batches of 1,000 into new files, a batch to each in turn: one as this
// version makes it, one with only the indexes a search's status filter reads (the status
// of nodes and of edges), one without any path index.
void write_cost(const std::filesystem::path& work, size_t notes) {
  if (notes == 0) return;
  struct Variant {
    const char* name;
    std::function<bool(std::string_view)> keeps;  // of an index name
    std::string path;
    std::shared_ptr<Engine> engine;
    std::unique_ptr<bench::NoteCorpus> corpus;
    double seconds = 0;
  };
  std::vector<Variant> variants(3);
  variants[0].name = "every path index";
  variants[0].keeps = [](std::string_view) { return true; };
  variants[1].name = "the status indexes only";
  variants[1].keeps = [](std::string_view name) { return name.find("_status_path_idx") != std::string_view::npos; };
  variants[2].name = "no path index";
  variants[2].keeps = [](std::string_view) { return false; };
  for (size_t v = 0; v < variants.size(); ++v) {
    Variant& variant = variants[v];
    variant.path = (work / ("write-" + std::to_string(v) + ".db")).string();
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(variant.path + suffix);
    variant.engine = bench::open_engine(variant.path);
    variant.corpus = std::make_unique<bench::NoteCorpus>();
    auto conn = open_managed_connection(variant.path);
    if (!conn) bench::die("bench connection failed");
    for (const LookupMadeAtOpen& lookup : lookups_made_at_open()) {
      if (lookup.type != LookupMadeAtOpen::Type::Index || lookup.table == "_korvane_batch_times" ||
          variant.keeps(lookup.name)) {
        continue;
      }
      if (!conn->execute_batch("DROP INDEX " + std::string(lookup.name))) bench::die("could not drop an index");
    }
  }
  for (size_t done = 0; done < notes; done += bench::kNoteBatch) {
    const size_t count = std::min(bench::kNoteBatch, notes - done);
    for (Variant& variant : variants) {
      variant.seconds += seconds_of([&] { bench::write_notes(*variant.engine, *variant.corpus, count); });
    }
  }
  std::printf("\nwriting %zu notes, batches of 1,000, in turn, load average %s:\n", notes,
              bench::load_averages().c_str());
  for (const Variant& variant : variants) {
    std::printf("  %-26s %8.0f notes/s (%.3fx the time without path indexes)\n", variant.name,
                static_cast<double>(notes) / variant.seconds, variant.seconds / variants.back().seconds);
  }
  for (Variant& variant : variants) {
    (void)variant.engine->close();
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(variant.path + suffix);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<size_t> sizes = bench::parse_list(argc > 1 ? argv[1] : "100000,1000000");
  const size_t rounds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5;
  const std::filesystem::path notes_dir = argc > 3 ? argv[3] : "/work/bench-data/notes";
  const std::filesystem::path work = argc > 4 ? argv[4] : "/tmp/korvane-filters";
  const size_t written = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 50'000;
  const std::vector<std::string> claims = bench::scifact_claims();
  std::printf("filtered searches and fixed-path lists, load average %s at start\n", bench::load_averages().c_str());
  for (size_t notes : sizes) run_size(notes_dir, work, notes, claims, rounds);
  write_cost(work, written);
  return 0;
}
