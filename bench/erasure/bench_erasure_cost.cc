// What erasing a source costs against writing it. A file of SciFact papers (text only,
// no embedder) holds `bulk` papers from one source; then `victims` papers are written
// under another source in one batch (timed: the baseline), and that source is erased
// (timed). Prints, per case, the medians over the rounds and the ratio erase / write:
//  - first:    the file's first erasure (the full-text tables are readied for it);
//  - later:    a file that has already seen an erasure;
//  - versions: a later erasure whose papers are newer versions of bulk papers, so every
//              erased paper makes an older version current again.
// The cases are interleaved round by round, so the machine's load weighs on all alike.
//
//   bench_erasure_cost [bulk papers = 4000] [victim papers = 1000] [rounds = 3]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_stats.h"
#include "engine/engine.h"
#include "erasure/erasure_bench_support.h"
#include "scifact_corpus.h"

using namespace korvane;
using bench::die;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBatch = 1000;

enum class Case { First, Later, Versions };
constexpr Case kCases[] = {Case::First, Case::Later, Case::Versions};

const char* case_name(Case c) {
  switch (c) {
    case Case::First: return "first erasure";
    case Case::Later: return "later erasure";
    case Case::Versions: return "later erasure, versions to restore";
  }
  return "?";
}

NodeWrite paper(const std::vector<std::string>& texts, size_t i, const std::string& source, const std::string& id) {
  NodeWrite node;
  node.kind = "paper";
  node.source_id = source;
  node.logical_id = id;
  node.body = nlohmann::json{{"n", i}, {"text", texts[i % texts.size()]}}.dump();
  return node;
}

void write_range(Engine& engine, const std::vector<std::string>& texts, size_t from, size_t to,
                 const std::string& source, size_t id_offset) {
  std::vector<PreparedWrite> batch;
  for (size_t i = from; i < to; ++i) {
    batch.push_back(paper(texts, i, source, "p" + std::to_string(i - id_offset)));
    if (batch.size() >= kBatch) {
      if (!engine.write(batch)) die("write failed");
      batch.clear();
    }
  }
  if (!batch.empty() && !engine.write(batch)) die("write failed");
}

struct Timing {
  double write_ms = 0;
  double erase_ms = 0;
};

Timing run_case(const std::filesystem::path& dir, const std::vector<std::string>& texts, Case c, size_t bulk,
                size_t victims, size_t round) {
  const auto path = dir / ("cost-" + std::to_string(static_cast<int>(c)) + "-" + std::to_string(round) + ".db");
  auto opened = Engine::open_with_choice(path.string(), NoEmbedderChoice{});
  if (!opened) die("open failed");
  Engine& engine = *opened->engine;
  write_range(engine, texts, 0, bulk, "bulk", 0);
  if (c != Case::First) {
    write_range(engine, texts, bulk, bulk + 10, "earlier", 0);  // versions of p0..p9
    if (!engine.erase_source("earlier")) die("erase failed");
  }
  // New papers, or newer versions of the last `victims` bulk papers (other text).
  const size_t id_offset = c == Case::Versions ? victims : 0;
  Timing t;
  auto start = Clock::now();
  std::vector<PreparedWrite> batch;
  for (size_t i = bulk; i < bulk + victims; ++i) {
    batch.push_back(paper(texts, i, "victim", "p" + std::to_string(i - id_offset)));
  }
  if (!engine.write(batch)) die("write failed");
  t.write_ms = bench::ms_since(start);
  start = Clock::now();
  auto report = engine.erase_source("victim");
  t.erase_ms = bench::ms_since(start);
  if (!report || report->nodes_excised != victims) die("erase failed");
  engine.close();
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t bulk = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4000;
  const size_t victims = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const size_t rounds = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 3;
  if (victims > bulk) die("victims must not exceed bulk");
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-erase-cost-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto texts = bench::read_scifact_texts("corpus.jsonl");

  std::printf("%zu bulk papers, then %zu papers of one source written in one batch and erased; %zu rounds; load %s\n",
              bulk, victims, rounds, bench::load_averages().c_str());
  std::vector<std::vector<Timing>> timings(std::size(kCases));
  for (size_t round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < std::size(kCases); ++k) timings[k].push_back(run_case(dir, texts, kCases[k], bulk, victims, round));
  }
  for (size_t k = 0; k < std::size(kCases); ++k) {
    std::vector<double> writes, erases, ratios;
    for (const Timing& t : timings[k]) {
      writes.push_back(t.write_ms);
      erases.push_back(t.erase_ms);
      ratios.push_back(t.write_ms > 0 ? t.erase_ms / t.write_ms : 0.0);
    }
    std::printf("%-36s write %8.1f ms  erase %8.1f ms  ratio erase/write %6.2f (median of per-round ratios)\n",
                case_name(kCases[k]), bench::median(writes), bench::median(erases), bench::median(ratios));
  }
  std::printf("load %s\n", bench::load_averages().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
