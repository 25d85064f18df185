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
//   bench_erasure_cost [--notes] [papers = 20000] [shares in % = 0.5,1,1.6,5,20]
#include <unistd.h>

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
  auto texts = bench::read_scifact_texts("corpus.jsonl");
  if (!notes) return texts;
  std::vector<std::string> sentences;
  for (const std::string& text : texts) {
    size_t from = 0;
    while (from < text.size()) {
      size_t end = text.find(". ", from);
      end = end == std::string::npos ? text.size() : end + 1;
      if (end - from > 20) sentences.push_back(text.substr(from, end - from));
      from = end + 1;
    }
  }
  return sentences;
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

void remove_db(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) fs::remove(path.string() + suffix);
}

struct Built {
  fs::path path;
  size_t victims = 0;
  double first_erasure_ms = 0;  // the one-time switch of the tables
};

// `papers` rows, every `1 / share`-th of source "victim" (the others of "bulk"), then a
// first erasure of nothing; closed, so that copies of the file start alike.
Built build(const fs::path& dir, const std::vector<std::string>& texts, size_t papers, double share) {
  Built built;
  built.path = dir / ("base-" + std::to_string(papers) + "-" + std::to_string(share) + ".db");
  remove_db(built.path);
  auto engine = bench::open_engine(built.path.string());
  std::vector<PreparedWrite> rows;
  double owed = 0;
  for (size_t i = 0; i < papers; ++i) {
    owed += share;
    const bool victim = owed >= 1.0;
    if (victim) owed -= 1.0, ++built.victims;
    rows.push_back(row(texts, i, victim ? "victim" : "bulk"));
  }
  write_rows(*engine, rows);
  const auto start = Clock::now();
  if (!engine->erase_source("nobody")) die("first erasure failed");
  built.first_erasure_ms = bench::ms_since(start);
  engine->close();
  return built;
}

fs::path copy_of(const Built& built, const std::string& name) {
  const fs::path copy = built.path.parent_path() / (name + ".db");
  remove_db(copy);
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
  remove_db(path);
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
  remove_db(path);
  return ms;
}

struct Row {
  double share = 0;
  size_t victims = 0;
  double write_ms = 0, erase_ms = 0, rows_ms = 0, rebuild_ms = 0, first_ms = 0;
};

Row measure(const fs::path& dir, const std::vector<std::string>& texts, size_t papers, double share, bool with_auto) {
  const Built built = build(dir, texts, papers, share);
  Row r;
  r.share = share;
  r.victims = built.victims;
  r.first_ms = built.first_erasure_ms;
  if (with_auto) {
    r.write_ms = time_write(built, texts, papers);
    r.erase_ms = time_erase(built, std::nullopt);
  }
  r.rows_ms = time_erase(built, FulltextRoad::RowByRow);
  r.rebuild_ms = time_erase(built, FulltextRoad::Rebuild);
  remove_db(built.path);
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
  const bool notes = argc > arg && std::strcmp(argv[arg], "--notes") == 0;
  if (notes) ++arg;
  const size_t papers = argc > arg ? std::strtoul(argv[arg], nullptr, 10) : 20000;
  const std::vector<double> shares = parse_shares(argc > arg + 1 ? argv[arg + 1] : "0.5,1,1.6,5,20");
  const auto dir = fs::temp_directory_path() / ("korvane-erase-cost-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto texts = corpus(notes);
  const char* unit = notes ? "notes" : "papers";

  std::printf("%zu %s; a source of a share of them erased, against writing as many rows; load %s\n", papers, unit,
              bench::load_averages().c_str());
  std::printf("%6s %7s %9s %9s %9s %11s %9s %12s %12s\n", "share", "rows", "write ms", "erase ms", "erase/wr",
              "row-by-row", "rebuild", "erase/best", "first erase");
  for (double share : shares) {
    const Row r = measure(dir, texts, papers, share, true);
    const double best = std::min(r.rows_ms, r.rebuild_ms);
    std::printf("%5.1f%% %7zu %9.0f %9.0f %9.1f %11.0f %9.0f %12.2f %12.0f\n", 100 * r.share, r.victims, r.write_ms,
                r.erase_ms, r.erase_ms / r.write_ms, r.rows_ms, r.rebuild_ms, r.erase_ms / best, r.first_ms);
  }

  const size_t smaller = papers / 10;
  std::printf("\nboth roads at %zu and %zu %s (x%zu): ms, and the ratio larger / smaller\n", smaller, papers, unit,
              papers / smaller);
  std::printf("%6s %14s %14s %8s %14s %14s %8s %14s %14s %8s\n", "share", "rows small", "rows large", "ratio",
              "rebuild small", "rebuild large", "ratio", "first small", "first large", "ratio");
  for (double share : {shares.front(), shares.back()}) {
    const Row small = measure(dir, texts, smaller, share, false);
    const Row large = measure(dir, texts, papers, share, false);
    std::printf("%5.1f%% %14.0f %14.0f %8.1f %14.0f %14.0f %8.1f %14.0f %14.0f %8.1f\n", 100 * share, small.rows_ms,
                large.rows_ms, large.rows_ms / small.rows_ms, small.rebuild_ms, large.rebuild_ms,
                large.rebuild_ms / small.rebuild_ms, small.first_ms, large.first_ms, large.first_ms / small.first_ms);
  }
  std::printf("load %s\n", bench::load_averages().c_str());
  fs::remove_all(dir);
  return 0;
}
