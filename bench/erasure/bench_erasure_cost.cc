// What erasing a source costs against writing as many rows, and what each road of the
// full-text tables costs. Files of SciFact papers (text only, no embedder; with --notes,
// one sentence per node) hold `papers` rows, among them a source that makes a given share
// of them, written among the others; a first erasure (of nothing) has readied the
// full-text tables. Then, on copies of one file:
//  - write: as many new rows as the source holds, in one batch (the baseline);
//  - erase: the source, on the road the engine chooses;
//  - row by row / rebuild: the source, with every full-text table forced onto that road.
// Prints, per share, the times and the ratios erase / write and erase / the cheaper road
// (which should stay at most 2). Then both roads at a size 10x smaller, for the growth,
// and the first erasure of each file (the one-time switch of the tables to secure-delete).
//
//   bench_erasure_cost [--notes] [--recent] [papers = 20000] [shares in % = 0.5,1,1.6,5,20] [rounds = 3]
//
// --recent writes the erased source last, in one batch (a session), in place of spreading
// its rows over the file.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_stats.h"
#include "engine/engine.h"
#include "engine/erasure/fulltext_erasure.h"
#include "engine/store/connection_setup.h"
#include "erasure/erasure_bench_support.h"
#include "scifact_corpus.h"

using namespace korvane;
using bench::die;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr size_t kBatch = 1000;

// Papers, or with --notes the sentences of the papers, one per row.
std::vector<std::string> corpus(bool notes) {
  return notes ? bench::scifact_sentences() : bench::read_scifact_texts("corpus.jsonl");
}

NodeWrite row(const std::vector<std::string>& texts, size_t i, const std::string& source) {
  NodeWrite node;
  node.kind = "paper";
  node.source_id = source;
  node.logical_id = "p" + std::to_string(i);
  node.body = nlohmann::json{{"n", i}, {"text", texts[i % texts.size()]}}.dump();
  return node;
}

void write_rows(Engine& engine, const std::vector<PreparedWrite>& rows) {
  for (size_t at = 0; at < rows.size(); at += kBatch) {
    std::vector<PreparedWrite> batch(rows.begin() + static_cast<std::ptrdiff_t>(at),
                                     rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + kBatch)));
    if (!engine.write(batch)) die("write failed");
  }
}

struct Built {
  fs::path path;
  size_t victims = 0;
  double first_erasure_ms = 0;  // the one-time switch of the tables
};

// Where the erased source's rows sit among the others: spread over the file (every
// `1 / share`-th row), or written last, in one batch, as a session is.
bool g_recent = false;

// `papers` rows, a `share` of them of source "victim" (the others of "bulk"), then a first
// erasure of nothing; closed, so that copies of the file start alike.
Built build(const fs::path& dir, const std::vector<std::string>& texts, size_t papers, double share) {
  Built built;
  built.path = dir / ("base-" + std::to_string(papers) + "-" + std::to_string(share) + ".db");
  bench::remove_database(built.path);
  auto engine = bench::open_engine(built.path.string());
  std::vector<PreparedWrite> rows;
  double owed = 0;
  const size_t recent_from = papers - static_cast<size_t>(static_cast<double>(papers) * share + 0.5);
  for (size_t i = 0; i < papers; ++i) {
    owed += share;
    bool victim = owed >= 1.0;
    if (victim) owed -= 1.0;
    if (g_recent) victim = i >= recent_from;
    if (victim) ++built.victims;
    rows.push_back(row(texts, i, victim ? "victim" : "bulk"));
  }
  if (g_recent) {
    write_rows(*engine, {rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(recent_from)});
    if (!engine->write({rows.begin() + static_cast<std::ptrdiff_t>(recent_from), rows.end()})) die("write failed");
  } else {
    write_rows(*engine, rows);
  }
  const auto start = Clock::now();
  if (!engine->erase_source("nobody")) die("first erasure failed");
  built.first_erasure_ms = bench::ms_since(start);
  engine->close();
  return built;
}

fs::path copy_of(const Built& built, const std::string& name) {
  const fs::path copy = built.path.parent_path() / (name + ".db");
  bench::remove_database(copy);
  fs::copy_file(built.path, copy);
  return copy;
}

double time_write(const Built& built, const std::vector<std::string>& texts, size_t papers) {
  const fs::path path = copy_of(built, "write");
  auto engine = bench::open_engine(path.string());
  std::vector<PreparedWrite> batch;
  for (size_t i = 0; i < built.victims; ++i) batch.push_back(row(texts, papers + i, "new"));
  const auto start = Clock::now();
  if (!engine->write(batch)) die("write failed");
  const double ms = bench::ms_since(start);
  engine->close();
  bench::remove_database(path);
  return ms;
}

double time_erase(const Built& built, std::optional<FulltextRoad> road) {
  const fs::path path = copy_of(built, "erase");
  auto engine = bench::open_engine(path.string());
  set_fulltext_road_override(road);
  const auto start = Clock::now();
  auto report = engine->erase_source("victim");
  const double ms = bench::ms_since(start);
  set_fulltext_road_override(std::nullopt);
  if (!report || report->nodes_excised != built.victims) die("erase failed");
  engine->close();
  bench::remove_database(path);
  return ms;
}

struct Row {
  double share = 0;
  size_t victims = 0;
  double write_ms = 0, erase_ms = 0, rows_ms = 0, rebuild_ms = 0, first_ms = 0;
  double rows_cost = 0, rebuild_cost = 0;  // the engine's estimates, summed over the tables
};

// The engine's estimates of both roads for the erasure of the source "victim".
void estimate(const Built& built, Row& r) {
  auto conn = open_managed_connection(built.path.string());
  if (!conn) die("open failed");
  for (const FulltextErasureSize& size : bench::fulltext_sizes_of_source(*conn, "victim")) {
    r.rows_cost += row_by_row_cost(size);
    r.rebuild_cost += rebuild_cost(size);
  }
}

size_t g_rounds = 3;

// Medians over the rounds, each on fresh copies of one built file, the cases interleaved
// round by round so that the machine's load weighs on all alike.
Row measure(const fs::path& dir, const std::vector<std::string>& texts, size_t papers, double share, bool with_auto) {
  const Built built = build(dir, texts, papers, share);
  Row r;
  r.share = share;
  r.victims = built.victims;
  r.first_ms = built.first_erasure_ms;
  estimate(built, r);
  std::vector<double> writes, erases, rows, rebuilds;
  for (size_t round = 0; round < g_rounds; ++round) {
    if (with_auto) {
      writes.push_back(time_write(built, texts, papers));
      erases.push_back(time_erase(built, std::nullopt));
    }
    rows.push_back(time_erase(built, FulltextRoad::RowByRow));
    rebuilds.push_back(time_erase(built, FulltextRoad::Rebuild));
  }
  r.write_ms = bench::median(writes);
  r.erase_ms = bench::median(erases);
  r.rows_ms = bench::median(rows);
  r.rebuild_ms = bench::median(rebuilds);
  bench::remove_database(built.path);
  return r;
}

std::vector<double> parse_shares(const char* text) {
  std::vector<double> shares;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) shares.push_back(std::strtod(item.c_str(), nullptr) / 100.0);
  return shares;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  bool notes = false;
  for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
    notes = notes || std::strcmp(argv[arg], "--notes") == 0;
    g_recent = g_recent || std::strcmp(argv[arg], "--recent") == 0;
  }
  const size_t papers = argc > arg ? std::strtoul(argv[arg], nullptr, 10) : 20000;
  const std::vector<double> shares = parse_shares(argc > arg + 1 ? argv[arg + 1] : "0.5,1,1.6,5,20");
  if (argc > arg + 2) g_rounds = std::max<size_t>(1, std::strtoul(argv[arg + 2], nullptr, 10));
  const auto dir = fs::temp_directory_path() / ("korvane-erase-cost-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto texts = corpus(notes);
  const char* unit = notes ? "notes" : "papers";

  std::printf("%zu %s; a source of a share of them (%s) erased, against writing as many rows; load %s\n", papers,
              unit, g_recent ? "written last, in one batch" : "spread over the file", bench::load_averages().c_str());
  std::printf("%zu rounds, medians in ms; \"chosen\": the road of the lower estimate (summed over the tables)\n",
              g_rounds);
  std::printf("%6s %7s %9s %9s %9s %11s %9s %11s %10s %12s %10s %10s\n", "share", "rows", "write", "erase",
              "erase/wr", "row-by-row", "rebuild", "chosen", "erase/best", "first erase", "est. rows", "est. rebld");
  std::vector<Row> large;
  for (double share : shares) {
    const Row r = large.emplace_back(measure(dir, texts, papers, share, true));
    const double best = std::min(r.rows_ms, r.rebuild_ms);
    std::printf("%5.1f%% %7zu %9.0f %9.0f %9.1f %11.0f %9.0f %11s %10.2f %12.0f %10.3g %10.3g\n", 100 * r.share,
                r.victims, r.write_ms, r.erase_ms, r.erase_ms / r.write_ms, r.rows_ms, r.rebuild_ms,
                r.rows_cost <= r.rebuild_cost ? "row by row" : "rebuild", r.erase_ms / best, r.first_ms, r.rows_cost,
                r.rebuild_cost);
    std::fflush(stdout);
  }

  const size_t smaller = papers / 10;
  std::printf("\nboth roads at %zu and %zu %s (x%zu): ms, and the ratio larger / smaller\n", smaller, papers, unit,
              papers / smaller);
  std::printf("%6s %14s %14s %8s %14s %14s %8s %14s %14s %8s\n", "share", "rows small", "rows large", "ratio",
              "rebuild small", "rebuild large", "ratio", "first small", "first large", "ratio");
  for (const Row& big : large) {
    const Row small = measure(dir, texts, smaller, big.share, false);
    std::printf("%5.1f%% %14.0f %14.0f %8.1f %14.0f %14.0f %8.1f %14.0f %14.0f %8.1f\n", 100 * big.share, small.rows_ms,
                big.rows_ms, big.rows_ms / small.rows_ms, small.rebuild_ms, big.rebuild_ms,
                big.rebuild_ms / small.rebuild_ms, small.first_ms, big.first_ms, big.first_ms / small.first_ms);
    std::fflush(stdout);
  }
  std::printf("load %s\n", bench::load_averages().c_str());
  fs::remove_all(dir);
  return 0;
}
