// What the checks of a file's content cost an open (refuse_damaged_content: triggers on
// the engine's tables, the kept unique indexes, the definitions of the engine's tables and
// indexes, the ends of the write cursors, the full-text structure records, the vector
// chunks; and the full-text settings, checked before them), at two sizes: N notes with a
// logical id, one edge with a body per ten notes, and a vector for every note (the tests'
// small deterministic embedder, 384 dimensions). Each check runs on a connection of its own
// to the closed file, many times; the median is printed beside the median of a whole open
// of the same file (with that embedder), the baseline of the same run. An open runs the
// checks twice (reading only before anything writes, then on the writer), so their cost
// per open is twice the figure. A cost that does not grow with the file shows a ratio near
// 1. With --file, a file already made without an embedder (a copy: the opens write to it)
// is measured instead.
//
//   bench_open_checks [--counts 1000,100000] [--runs 25] [--file path]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_engine.h"
#include "bench_stats.h"
#include "engine/store/connection_setup.h"
#include "engine/store/foreign_definitions.h"
#include "engine/store/foreign_triggers.h"
#include "engine/store/fulltext_settings_check.h"
#include "engine/store/fulltext_structure_check.h"
#include "engine/store/kept_indexes.h"
#include "engine/store/open_refusal.h"
#include "engine/store/vector_chunks_check.h"
#include "engine/store/write_cursor_check.h"
#include "schema/migration_runner.h"
#include "search/bench_support.h"
#include "support/fake_embedder.h"

using namespace korvane;

namespace {

namespace fs = std::filesystem;

void fill(const std::string& path, size_t count) {
  auto engine = bench::open_engine_with_vectors(path, std::make_shared<testing::FakeEmbedder>(384));
  constexpr size_t kBatch = 2000;
  for (size_t start = 0; start < count; start += kBatch) {
    std::vector<PreparedWrite> items;
    for (size_t i = start; i < std::min(count, start + kBatch); ++i) {
      NodeWrite n;
      n.kind = "note";
      n.body = R"({"text":"note )" + std::to_string(i) + R"( about the ledger and the harbour"})";
      n.source_id = "s" + std::to_string(i % 50);
      n.logical_id = "n" + std::to_string(i);
      items.push_back(std::move(n));
      if (i % 10 == 0) {
        EdgeWrite e;
        e.kind = "mentions";
        e.from = "n" + std::to_string(i);
        e.to = "n" + std::to_string(i / 2);
        e.source_id = "s";
        e.body = "note " + std::to_string(i) + " mentions another";
        items.push_back(std::move(e));
      }
    }
    if (!engine->write(items)) bench::die("write failed");
  }
  if (!engine->drain(30 * 60 * 1000)) bench::die("drain failed");
  if (!engine->close()) bench::die("close failed");
}

template <class Check>
double median_ms(size_t runs, Check check) {
  std::vector<double> times;
  for (size_t r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    if (!check()) bench::die("a check refused the bench file");
    times.push_back(bench::ms_since(start));
  }
  return bench::median(times);
}

struct Figures {
  size_t notes = 0;
  double file_mb = 0, open_ms = 0, checks_ms = 0, first_definitions_ms = 0;
  std::vector<std::pair<const char*, double>> each;
};

// `embedder`: the one the file was made with; none for a file made without one.
Figures measure(const std::string& path, size_t count, size_t runs, SharedEmbedder embedder) {
  Figures f{count, static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0), 0, 0, 0, {}};
  f.open_ms = median_ms(std::max<size_t>(3, runs / 5), [&] {
    auto opened = embedder ? Engine::open_with_choice(path, CustomEmbedderChoice{embedder})
                           : Engine::open_with_choice(path, NoEmbedderChoice{});
    if (!opened) bench::die("the open failed: " + describe_open_error(opened.error()));
    return opened->engine->close().has_value();
  });
  auto conn = open_managed_connection(path);
  if (!conn) bench::die("could not open the bench file");
  auto version = schema::user_version(*conn);
  if (!version) bench::die("could not read the schema version");
  // The first check of a vector table's definition in the process makes its shadow tables
  // in memory (the open checked the file before it made the table).
  const auto first = std::chrono::steady_clock::now();
  if (!refuse_foreign_definitions(*conn, *version, path)) bench::die("the definitions check refused the bench file");
  f.first_definitions_ms = bench::ms_since(first);
  f.checks_ms = median_ms(runs, [&] {
    return refuse_foreign_fulltext_settings(*conn, *version, path).has_value() &&
           refuse_damaged_content(*conn, *version, path).has_value();
  });
  const std::vector<std::pair<const char*, std::function<bool()>>> checks = {
      {"full-text settings", [&] { return refuse_foreign_fulltext_settings(*conn, *version, path).has_value(); }},
      {"triggers", [&] { return refuse_foreign_triggers(*conn, path).has_value(); }},
      {"unique indexes", [&] { return refuse_broken_uniqueness(*conn, *version, path).has_value(); }},
      {"definitions", [&] { return refuse_foreign_definitions(*conn, *version, path).has_value(); }},
      {"indexes to make (writer)", [&] { return restore_kept_indexes(*conn, *version).has_value(); }},
      {"write cursors", [&] { return refuse_unsound_write_cursors(*conn, *version, path).has_value(); }},
      {"full-text structure", [&] { return refuse_damaged_fulltext_structure(*conn, path).has_value(); }},
      {"vector chunks", [&] { return refuse_damaged_vector_chunks(*conn, path).has_value(); }},
  };
  for (const auto& [name, check] : checks) f.each.emplace_back(name, median_ms(runs, check));
  return f;
}

void print(const Figures& f) {
  std::printf("%zu notes (%.1f MB): open %.2f ms; checks %.3f ms once, %.3f ms per open (x2), %.1f%% of the open\n",
              f.notes, f.file_mb, f.open_ms, f.checks_ms, 2 * f.checks_ms, 100.0 * 2 * f.checks_ms / f.open_ms);
  for (const auto& [name, ms] : f.each) std::printf("    %-26s %.3f ms\n", name, ms);
  std::printf("    (the first definitions check of the vector table's definition in the process: %.3f ms)\n",
              f.first_definitions_ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> counts = {1000, 100000};
  size_t runs = 25;
  std::string file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--counts") counts = bench::parse_list(argv[i + 1]);
    if (arg == "--runs") runs = std::max<size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
    if (arg == "--file") file = argv[i + 1];
  }
  const fs::path dir = fs::temp_directory_path() / ("korvane-open-checks-" + std::to_string(getpid()));
  std::printf("load averages %s\n", bench::load_averages().c_str());
  std::vector<Figures> all;
  if (!file.empty()) counts.clear();
  if (!file.empty()) {
    auto conn = open_managed_connection(file);
    auto notes = conn ? conn->query_int64("SELECT COUNT(*) FROM canonical_nodes") : std::unexpected(conn.error());
    if (!notes || !*notes) bench::die("could not count the notes of " + file);
    all.push_back(measure(file, static_cast<size_t>(**notes), runs, nullptr));
    print(all.back());
  }
  for (size_t count : counts) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "bench.db").string();
    fill(path, count);
    all.push_back(measure(path, count, runs, std::make_shared<testing::FakeEmbedder>(384)));
    print(all.back());
  }
  fs::remove_all(dir);
  if (all.size() >= 2) {
    const Figures& a = all.front();
    const Figures& b = all.back();
    std::printf("%zu -> %zu notes (file x%.1f): checks x%.2f, open x%.2f\n", a.notes, b.notes, b.file_mb / a.file_mb,
                b.checks_ms / a.checks_ms, b.open_ms / a.open_ms);
  }
  std::printf("load averages %s\n", bench::load_averages().c_str());
  return 0;
}
