// The cost of erasing a fixed number of rows as the file grows. Two files, the second 8
// times the size of the first, each with the same erasure workload: sources of 200 nodes
// (SciFact text, an attribute projection, one edge per node) erased one after the other,
// once for sources written together (one ingest each) and once for sources whose nodes
// are spread over the whole file. Prints the median time of one erasure for each size and
// the ratio of the large file to the small one; then the time to erase 1,000 nodes
// written together from a 100,000-node file (a third file).
//
//   bench_erasure_scale [small nodes = 10000] [rounds = 5] [100k case: 1 or 0 = 1]
#include <unistd.h>

#include <algorithm>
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
using bench::open_engine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBatch = 1000;

std::vector<std::string> short_texts() {
  std::vector<std::string> texts = bench::read_scifact_texts("corpus.jsonl");
  for (std::string& t : texts) {
    if (t.size() > 300) t.resize(300);
    while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) t.pop_back();  // whole UTF-8
    if (!t.empty() && static_cast<unsigned char>(t.back()) >= 0xC0) t.pop_back();
  }
  return texts;
}

// Where the nodes of a source lie in the file: spread over the whole file (a source that
// grew over time), or written together (one ingest).
enum class Layout { Spread, Together };

// The victim source of node `i`, or -1 for the bulk.
int victim_of(size_t i, size_t total, size_t victims, size_t per_victim, Layout layout) {
  if (layout == Layout::Spread) {
    const size_t every = total / (victims * per_victim);
    return i % every == 0 && i / every < victims * per_victim ? static_cast<int>((i / every) % victims) : -1;
  }
  const size_t gap = total / (victims + 1);
  for (size_t v = 0; v < victims; ++v) {
    const size_t start = (v + 1) * gap;
    if (i >= start && i < start + per_victim) return static_cast<int>(v);
  }
  return -1;
}

// `total` nodes, `victims` sources of `per_victim` nodes among them; victim nodes also
// get an edge.
void fill(Engine& engine, const std::vector<std::string>& texts, size_t total, size_t victims, size_t per_victim,
          Layout layout) {
  ProjectionSpec topic;
  topic.name = "topic";
  topic.roles = {ProjectionRole::Filterable, ProjectionRole::Searchable};
  topic.fts = FtsTarget{};
  if (!engine.configure_projections({topic}, {})) die("configure failed");
  std::vector<PreparedWrite> batch;
  for (size_t i = 0; i < total; ++i) {
    NodeWrite node;
    node.kind = "note";
    const int v = victim_of(i, total, victims, per_victim, layout);
    const bool victim = v >= 0;
    node.source_id = victim ? "victim-" + std::to_string(v) : "bulk";
    node.logical_id = "n" + std::to_string(i);
    node.body = nlohmann::json{{"text", texts[i % texts.size()]}, {"n", i}, {"topic", "t" + std::to_string(i % 97)}}
                    .dump();
    batch.push_back(std::move(node));
    if (victim) {
      EdgeWrite edge;
      edge.kind = "mentions";
      edge.from = "n" + std::to_string(i);
      edge.to = "n" + std::to_string(i / 2);
      edge.body = "edge of " + std::to_string(i);
      edge.source_id = "victim-" + std::to_string(v);
      batch.push_back(std::move(edge));
    }
    if (batch.size() >= kBatch) {
      if (!engine.write(batch)) die("write failed");
      batch.clear();
    }
  }
  if (!batch.empty() && !engine.write(batch)) die("write failed");
}


struct SizeResult {
  double first_ms = 0;        // the first erasure of the file (one-time work included)
  std::vector<double> each_ms;  // every later erasure
};

SizeResult run_size(const std::filesystem::path& dir, const std::vector<std::string>& texts, size_t total,
                    size_t victims, size_t per_victim, Layout layout) {
  const std::string path =
      (dir / ("erase-" + std::to_string(total) + (layout == Layout::Spread ? "-spread" : "-together") + ".db"))
          .string();
  auto engine = open_engine(path);
  fill(*engine, texts, total, victims, per_victim, layout);
  SizeResult out;
  auto start = Clock::now();
  if (!engine->erase_source("nobody")) die("erase failed");
  out.first_ms = bench::ms_since(start);
  for (size_t v = 0; v < victims; ++v) {
    start = Clock::now();
    auto report = engine->erase_source("victim-" + std::to_string(v));
    if (!report) die("erase failed");
    out.each_ms.push_back(bench::ms_since(start));
    if (report->nodes_excised != per_victim) die("unexpected erased count");
  }
  engine->close();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t small = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const size_t rounds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5;
  const bool large = argc > 3 ? std::strtoul(argv[3], nullptr, 10) != 0 : true;
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-erase-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto texts = short_texts();

  std::printf("erasing sources of 200 nodes (+200 edges); %zu rounds each; load %s\n", rounds, bench::load_averages().c_str());
  for (Layout layout : {Layout::Together, Layout::Spread}) {
    const char* name = layout == Layout::Together ? "written together" : "spread over the file";
    SizeResult a = run_size(dir, texts, small, rounds, 200, layout);
    SizeResult b = run_size(dir, texts, small * 8, rounds, 200, layout);
    const double ma = bench::median(a.each_ms), mb = bench::median(b.each_ms);
    std::printf("sources %s:\n", name);
    std::printf("  %8zu nodes: first erasure %8.1f ms, median erasure of 200 nodes %8.1f ms\n", small, a.first_ms, ma);
    std::printf("  %8zu nodes: first erasure %8.1f ms, median erasure of 200 nodes %8.1f ms\n", small * 8, b.first_ms,
                mb);
    std::printf("  ratio (8x the file): %.2f  load %s\n", ma > 0 ? mb / ma : 0.0, bench::load_averages().c_str());
  }

  if (large) {
    SizeResult c = run_size(dir, texts, 100000, 3, 1000, Layout::Together);
    std::printf("%8d nodes: first erasure %8.1f ms, median erasure of 1,000 nodes %8.1f ms  load %s\n", 100000,
                c.first_ms, bench::median(c.each_ms), bench::load_averages().c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
