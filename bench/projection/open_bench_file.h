// The file the open benchmarks open: N notes of about 300 bytes (a title, a year and a
// paragraph of words), written in batches of 1,000 without an embedder, and the two
// filterable projections (a string and a number) that an open then re-derives.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "bench_engine.h"

namespace korvane::bench {

inline std::string open_bench_body(size_t i) {
  static const char* const kWords[] = {"ledger", "harbour", "quartz", "meadow", "signal", "copper",
                                       "lantern", "orbit", "thistle", "canyon", "ember", "violet",
                                       "granite", "willow", "cobalt", "saffron"};
  std::string title = std::string(kWords[i % 16]) + " " + kWords[(i / 16) % 16] + " " + std::to_string(i);
  std::string text;
  for (size_t w = 0; w < 36; ++w) text.append(kWords[(i * 7 + w * 3) % 16]).push_back(' ');
  return R"({"title":")" + title + R"(","year":)" + std::to_string(1950 + i % 75) + R"(,"text":")" + text + R"("})";
}

inline void fill_open_bench_file(const std::string& path, size_t count) {
  constexpr size_t kBatch = 1000;
  auto engine = open_engine(path);
  for (size_t start = 0; start < count; start += kBatch) {
    std::vector<PreparedWrite> items;
    for (size_t i = start; i < std::min(count, start + kBatch); ++i) {
      NodeWrite n;
      n.kind = "paper";
      n.body = open_bench_body(i);
      n.source_id = "bench";
      n.logical_id = "p" + std::to_string(i);
      items.push_back(std::move(n));
    }
    if (!engine->write(items)) {
      std::fprintf(stderr, "write failed\n");
      std::exit(1);
    }
  }
  if (!engine->close()) {
    std::fprintf(stderr, "close failed\n");
    std::exit(1);
  }
}

inline void declare_open_bench_projections(const std::string& path) {
  auto engine = open_engine(path);
  ProjectionSpec title, year;
  title.name = "title";
  title.roles = {ProjectionRole::Filterable};
  year.name = "year";
  year.roles = {ProjectionRole::Filterable};
  if (!engine->configure_projections({title, year}, {}) || !engine->close()) {
    std::fprintf(stderr, "configure failed\n");
    std::exit(1);
  }
}

}  // namespace korvane::bench
