// The anonymous memory an open holds, at two sizes 8x apart, with and without declared
// projections (an open re-derives their attribute rows from every node). Each open runs in
// a fresh process of its own, which reports its RssAnon (from /proc/self/status) before the
// open, at its highest during the open (sampled every millisecond), once the open has
// returned, and after close. Prints the figures of each size, the growth of the open's
// memory (after open minus before) from the smaller to the larger size, and the file's
// growth for comparison: an open whose memory does not depend on the file's size shows a
// ratio near 1.
//
// With --body-mib N it opens instead a file of one note whose body is N MiB, with and
// without the two projections declared (the open then re-derives them from that body), and
// prints the peak growth of the open's memory against the body and the open's time, the
// file without projections being the baseline of the same run: the re-derivation holds the
// body's text and its parse, about twice the body. A third row opens the same body holding
// escapes, in a file as the build before the decoded JSON text left it: that open indexes
// the body's text again, once per file.
//
//   bench_open_memory [--counts 25000,200000] [--runs 3]
//   bench_open_memory --body-mib 100 [--runs 3]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "bench_child.h"
#include "bench_stats.h"
#include "engine/store/connection_setup.h"
#include "projection/open_bench_file.h"
#include "support/older_build_file.h"
#include "search/bench_support.h"

using namespace korvane;

namespace {

namespace fs = std::filesystem;

// The child: opens the file once, without an embedder, and prints its four figures and
// the open's time in milliseconds.
int measure_in_child(const std::string& path) {
  const long before = bench::rss_anon_kb();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!stop.load()) {
      peak.store(std::max(peak.load(), bench::rss_anon_kb()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto engine = bench::open_engine(path);
  const double open_ms = bench::ms_since(start);
  stop.store(true);
  sampler.join();
  const long opened = bench::rss_anon_kb();
  if (!engine->close()) return 1;
  engine.reset();
  const long closed = bench::rss_anon_kb();
  std::printf("%ld %ld %ld %ld %.1f\n", before, std::max(peak.load(), opened), opened, closed, open_ms);
  return 0;
}

struct Figures {
  long before = 0, peak = 0, opened = 0, closed = 0;
  double open_ms = 0;
};

// Runs this program as a fresh process on `path`; its figures, or an exit on failure.
Figures run_child(const std::string& path) {
  auto out = bench::output_of_self("bench_open_memory", {"--child", path});
  Figures f;
  if (!out || std::sscanf(out->c_str(), "%ld %ld %ld %ld %lf", &f.before, &f.peak, &f.opened, &f.closed,
                          &f.open_ms) != 5) {
    bench::die("the measuring child failed");
  }
  return f;
}

// The run whose open took the median memory.
Figures median_run(const std::string& path, size_t runs) {
  std::vector<Figures> all;
  for (size_t r = 0; r < runs; ++r) all.push_back(run_child(path));
  std::sort(all.begin(), all.end(),
            [](const Figures& a, const Figures& b) { return a.opened - a.before < b.opened - b.before; });
  return all[all.size() / 2];
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// One note whose body is `mib` MiB of words, with the title and year the projections read;
// with `escaped`, each line of words ends in an escaped line break.
void fill_one_body(const std::string& path, size_t mib, bool escaped = false) {
  auto engine = bench::open_engine(path);
  NodeWrite n;
  n.kind = "paper";
  n.source_id = "bench";
  n.logical_id = "huge";
  n.body = R"({"title":"one large body","year":2024,"text":")";
  const std::string words = escaped ? "ledger harbour quartz meadow\\n" : "ledger harbour quartz meadow ";
  while (n.body.size() < mib * 1024 * 1024) n.body += words;
  n.body += R"("})";
  std::vector<PreparedWrite> items;
  items.push_back(std::move(n));
  if (!engine->write(items) || !engine->close()) bench::die("could not write the large body");
}

int large_body(size_t mib, size_t runs, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "bench.db").string();
  fill_one_body(path, mib);
  std::printf("load averages %s\n", bench::load_averages().c_str());
  const Figures plain = median_run(path, runs);
  bench::declare_open_bench_projections(path);
  const Figures projected = median_run(path, runs);
  // The same body with escapes, in a file as the build before the decoded JSON text left
  // it: its first open indexes the body's text again (once per file).
  fs::remove_all(dir);
  fs::create_directories(dir);
  fill_one_body(path, mib, true);
  {
    auto conn = open_managed_connection(path);
    if (!conn || !conn->execute_batch(testing::kJsonTextAsTheBuildBeforeLeftIt)) bench::die("could not age the file");
  }
  const fs::path aged = dir / "aged.db";
  fs::copy_file(path, aged);
  std::vector<Figures> upgrades;
  for (size_t r = 0; r < runs; ++r) {
    fs::copy_file(aged, path, fs::copy_options::overwrite_existing);
    upgrades.push_back(run_child(path));
  }
  std::sort(upgrades.begin(), upgrades.end(),
            [](const Figures& a, const Figures& b) { return a.peak - a.before < b.peak - b.before; });
  const Figures upgrade = upgrades[upgrades.size() / 2];
  fs::remove_all(dir);
  std::printf("one body of %zu MiB, RssAnon in MB, median of %zu fresh processes per row\n", mib, runs);
  std::printf("%-12s %8s %8s %12s %12s %10s\n", "projections", "before", "peak", "peak - before", "x the body",
              "open ms");
  for (const auto& [label, f] : {std::pair{"none", plain}, {"two", projected}, {"upgrade", upgrade}}) {
    std::printf("%-12s %8.1f %8.1f %12.1f %12.2f %10.1f\n", label, mb(f.before), mb(f.peak), mb(f.peak - f.before),
                mb(f.peak - f.before) / static_cast<double>(mib), f.open_ms);
  }
  std::printf("re-deriving the projections from the body: peak x%.2f and time x%.2f of the open without them\n",
              static_cast<double>(std::max(1L, projected.peak - projected.before)) /
                  static_cast<double>(std::max(1L, plain.peak - plain.before)),
              projected.open_ms / std::max(0.001, plain.open_ms));
  std::printf("load averages %s\n", bench::load_averages().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") return measure_in_child(argv[2]);
  std::vector<size_t> counts = {25000, 200000};
  size_t runs = 3;
  size_t body_mib = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--counts") counts = bench::parse_list(argv[i + 1]);
    if (arg == "--runs") runs = std::max<size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
    if (arg == "--body-mib") body_mib = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const fs::path dir = fs::temp_directory_path() / ("korvane-open-memory-" + std::to_string(getpid()));
  if (body_mib != 0) return large_body(body_mib, runs, dir);
  std::printf("load averages %s\n", bench::load_averages().c_str());
  std::printf("RssAnon in MB, median of %zu fresh processes per row\n", runs);
  std::printf("%8s %9s %-12s %8s %8s %8s %8s %12s\n", "nodes", "file MB", "projections", "before", "peak",
              "opened", "closed", "open - before");
  struct Row {
    size_t nodes;
    double file_mb;
    Figures plain, projected;
  };
  std::vector<Row> rows;
  for (size_t count : counts) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "bench.db").string();
    bench::fill_open_bench_file(path, count);
    Row row{count, static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0), median_run(path, runs), {}};
    bench::declare_open_bench_projections(path);
    row.projected = median_run(path, runs);
    for (const auto& [label, f] : {std::pair{"none", row.plain}, {"two", row.projected}}) {
      std::printf("%8zu %9.1f %-12s %8.1f %8.1f %8.1f %8.1f %12.1f\n", count, row.file_mb, label, mb(f.before),
                  mb(f.peak), mb(f.opened), mb(f.closed), mb(f.opened - f.before));
    }
    rows.push_back(row);
  }
  fs::remove_all(dir);
  if (rows.size() >= 2) {
    const Row& a = rows.front();
    const Row& b = rows.back();
    auto growth = [](const Figures& small, const Figures& large) {
      const long s = std::max(1L, small.opened - small.before);
      return static_cast<double>(large.opened - large.before) / static_cast<double>(s);
    };
    auto peak_growth = [](const Figures& small, const Figures& large) {
      const long s = std::max(1L, small.peak - small.before);
      return static_cast<double>(large.peak - large.before) / static_cast<double>(s);
    };
    std::printf("%zu -> %zu nodes (file x%.1f): open memory x%.2f without projections, x%.2f with two; "
                "peak x%.2f and x%.2f\n",
                a.nodes, b.nodes, b.file_mb / a.file_mb, growth(a.plain, b.plain), growth(a.projected, b.projected),
                peak_growth(a.plain, b.plain), peak_growth(a.projected, b.projected));
  }
  std::printf("load averages %s\n", bench::load_averages().c_str());
  return 0;
}
