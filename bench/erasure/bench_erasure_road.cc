// Both roads of an erasure's full-text tables, side by side, at several sizes of file: the
// erased rows deleted word by word from the index (row by row), or the index rebuilt from
// the rows that stay. A file of `notes` notes (the sentences of the SciFact papers, one per
// node; with --papers, the whole papers) holds a source for each share, written among the others (spread over the file, or
// with --contiguous each in one run of rows); a first erasure (of nothing) has readied the
// full-text tables (with --early, before the notes are written, so that the indexes grow by
// the writes' own segments and merges rather than by that first erasure's rebuild). Each
// file is built once; every erasure runs on a fresh copy of it, with
// every table forced onto one road. Prints, per share: the median time of each road, the
// road the engine's estimate chooses, and the ratio of the chosen road's time to the
// cheaper one's; then the number of rows where the estimate switches roads, and where the
// measured times cross. The rounds interleave the roads, each round in another order;
// with 0 rounds the bench prints the files and the estimate's switches only.
//
//   bench_erasure_road [--papers] [--contiguous] [--early] [--dir DIR] [notes = 20000,100000,1000000]
//                      [shares in % = 0.1,0.2,0.3,0.5,0.7,1,1.4,2,5] [rounds = 3]
//
// --dir keeps the built files in DIR and uses them again when the same file is asked for
// (a file of a million notes takes minutes to build); without it they go to a temporary
// folder removed at the end.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

using namespace korvane;
using bench::die;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr size_t kBatch = 1000;
constexpr const char* kTableNames[] = {"search_index", "search_index_v2", "search_index_edges",
                                       "property_search_index"};

struct Options {
  bool papers = false;  // whole papers in place of their sentences
  bool contiguous = false;
  bool early = false;  // the first erasure before the notes are written
  std::optional<fs::path> keep_dir;
  std::vector<size_t> sizes = {20000, 100000, 1000000};
  std::vector<double> shares = {0.001, 0.002, 0.003, 0.005, 0.007, 0.01, 0.014, 0.02, 0.05};
  size_t rounds = 3;
};

std::string source_of(size_t k) { return "v" + std::to_string(k); }

// The source of each row: "bulk", or the source of a share. Spread: a share's rows come
// every 1 / share rows (a row wanted by two shares goes to the first, the other takes the
// next). Contiguous: each share's rows make one run, the runs spaced evenly over the file.
std::vector<std::string> sources(size_t notes, const std::vector<double>& shares, bool contiguous) {
  std::vector<std::string> of(notes, "bulk");
  std::vector<size_t> counts;
  size_t taken = 0;
  for (double share : shares) taken += counts.emplace_back(static_cast<size_t>(std::llround(share * notes)));
  if (taken > notes) die("the shares add up to more than the file");
  if (contiguous) {
    const size_t gap = (notes - taken) / (shares.size() + 1);
    size_t at = 0;
    for (size_t k = 0; k < shares.size(); ++k) {
      at += gap;
      for (size_t i = 0; i < counts[k]; ++i) of[at++] = source_of(k);
    }
    return of;
  }
  std::vector<double> owed(shares.size(), 0.0);
  std::vector<size_t> given(shares.size(), 0);
  for (size_t i = 0; i < notes; ++i) {
    bool placed = false;
    for (size_t k = 0; k < shares.size(); ++k) {
      owed[k] += shares[k];
      if (!placed && owed[k] >= 1.0 && given[k] < counts[k]) {
        owed[k] -= 1.0;
        ++given[k];
        of[i] = source_of(k);
        placed = true;
      }
    }
  }
  return of;
}

std::string shares_tag(const std::vector<double>& shares) {
  std::string tag;
  for (double share : shares) tag += "-" + std::to_string(std::llround(share * 100000));
  return tag;
}

// The file of `notes` notes, built (then a first erasure, then closed) unless kept from
// before.
fs::path base_file(const fs::path& dir, const Options& options, size_t notes, const std::vector<std::string>& texts) {
  const fs::path path = dir / ("road-" + std::to_string(notes) + (options.papers ? "-papers" : "") + (options.contiguous ? "-contiguous" : "-spread") +
                               (options.early ? "-early" : "") +
                               shares_tag(options.shares) + ".db");
  if (fs::exists(path) && !fs::exists(path.string() + "-wal")) return path;
  bench::remove_database(path);
  const auto start = Clock::now();
  auto engine = bench::open_engine(path.string());
  const std::vector<std::string> of = sources(notes, options.shares, options.contiguous);
  if (options.early && !engine->erase_source("nobody")) die("first erasure failed");
  std::vector<PreparedWrite> batch;
  for (size_t i = 0; i < notes; ++i) {
    NodeWrite node;
    node.kind = "note";
    node.source_id = of[i];
    node.logical_id = "n" + std::to_string(i);
    node.body = nlohmann::json{{"n", i}, {"text", texts[i % texts.size()]}}.dump();
    batch.push_back(std::move(node));
    if (batch.size() == kBatch || i + 1 == notes) {
      if (!engine->write(batch)) die("write failed");
      batch.clear();
    }
  }
  if (!options.early && !engine->erase_source("nobody")) die("first erasure failed");
  engine->close();
  std::printf("built %zu rows in %.0f s; load %s\n", notes, bench::ms_since(start) / 1000, bench::load_averages().c_str());
  std::fflush(stdout);
  return path;
}

// The engine's view of an erasure of each share: the sizes of every table's part.
std::vector<std::vector<FulltextErasureSize>> sizes_of_shares(const fs::path& base, size_t shares) {
  auto conn = open_managed_connection(base.string());
  if (!conn) die("open failed");
  std::vector<std::vector<FulltextErasureSize>> out;
  for (size_t k = 0; k <= shares; ++k) {  // the last: nothing erased, the tables alone
    out.push_back(bench::fulltext_sizes_of_source(*conn, k < shares ? source_of(k) : std::string()));
  }
  return out;
}

// Which road the estimate takes, over the tables the erasure touches.
enum class Choice { RowByRow, Rebuild, Mixed };

Choice choice_of(const std::vector<FulltextErasureSize>& sizes) {
  bool rows = false, rebuild = false;
  for (const FulltextErasureSize& size : sizes) {
    if (size.erased_rows == 0) continue;
    (cheaper_fulltext_road(size) == FulltextRoad::Rebuild ? rebuild : rows) = true;
  }
  return rebuild && rows ? Choice::Mixed : rebuild ? Choice::Rebuild : Choice::RowByRow;
}

// The process's processor time (user and system) in ms: on a loaded machine it varies less
// than the elapsed time.
double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Timed {
  double wall = 0, cpu = 0;
};

Timed time_erasure(const fs::path& base, size_t k, std::optional<FulltextRoad> road) {
  const fs::path copy = base.parent_path() / "erasing.db";
  bench::remove_database(copy);
  fs::copy_file(base, copy);
  auto engine = bench::open_engine(copy.string());
  set_fulltext_road_override(road);
  const auto start = Clock::now();
  const double cpu_start = cpu_ms();
  auto report = engine->erase_source(source_of(k));
  const Timed timed{bench::ms_since(start), cpu_ms() - cpu_start};
  set_fulltext_road_override(std::nullopt);
  if (!report || report->nodes_excised == 0) die("erase failed");
  engine->close();
  bench::remove_database(copy);
  return timed;
}

// The rows of a table where the estimate switches to the rebuild: the fewest rows (of the
// words and terms per row of `sample`, an erasure from it) whose erasure it rebuilds for;
// 0 when none.
uint64_t estimated_switch(FulltextErasureSize table, const FulltextErasureSize& sample) {
  if (table.table_rows == 0 || sample.erased_rows == 0) return 0;
  const double rows_of_sample = static_cast<double>(sample.erased_rows);
  auto rebuilds = [&](uint64_t rows) {
    const double share = static_cast<double>(rows) / rows_of_sample;
    table.erased_rows = rows;
    table.erased_words = static_cast<uint64_t>(std::llround(static_cast<double>(sample.erased_words) * share));
    table.erased_terms = sample.erased_terms * share;
    return cheaper_fulltext_road(table) == FulltextRoad::Rebuild;
  };
  uint64_t low = 0, high = table.table_rows;
  if (!rebuilds(high)) return 0;
  while (high - low > 1) {
    const uint64_t mid = low + (high - low) / 2;
    (rebuilds(mid) ? high : low) = mid;
  }
  return high;
}

struct Measured {
  size_t rows = 0;
  Timed row_by_row, rebuild, chosen;
  Choice choice = Choice::RowByRow;
};

// The medians of the elapsed and of the processor times.
Timed median(const std::vector<Timed>& times) {
  std::vector<double> wall, cpu;
  for (const Timed& t : times) wall.push_back(t.wall), cpu.push_back(t.cpu);
  return {bench::median(wall), bench::median(cpu)};
}

// Where the measured times cross: between two neighbouring shares whose cheaper road
// differs, interpolated on the logarithms of rows and of the ratio of the times.
void print_crossings(const std::vector<Measured>& measured, const char* which, double Timed::*time) {
  for (size_t k = 1; k < measured.size(); ++k) {
    const double before = std::log(measured[k - 1].row_by_row.*time / (measured[k - 1].rebuild.*time));
    const double after = std::log(measured[k].row_by_row.*time / (measured[k].rebuild.*time));
    if ((before < 0) == (after < 0)) continue;
    const double from = std::log(static_cast<double>(measured[k - 1].rows));
    const double to = std::log(static_cast<double>(measured[k].rows));
    std::printf("  the roads' %s times cross near %.0f rows\n", which, std::exp(from + (to - from) * before / (before - after)));
  }
}

void run_size(const fs::path& dir, const Options& options, size_t notes, const std::vector<std::string>& texts) {
  const fs::path base = base_file(dir, options, notes, texts);
  const auto sizes = sizes_of_shares(base, options.shares.size());
  std::printf("\n%zu %s, the erased rows %s%s; file %.0f MB; load %s\n", notes, options.papers ? "papers" : "notes",
              options.contiguous ? "in one run" : "spread over the file",
              options.early ? ", the first erasure before the writes" : "",
              static_cast<double>(fs::file_size(base)) / 1e6, bench::load_averages().c_str());
  const auto& tables = sizes.back();
  for (size_t t = 0; t < tables.size(); ++t) {
    if (tables[t].table_rows == 0) continue;
    std::printf("  %-22s %9llu rows %11llu words %4llu segments %8llu leaf pages; estimate switches at %llu rows\n",
                kTableNames[t], static_cast<unsigned long long>(tables[t].table_rows),
                static_cast<unsigned long long>(tables[t].table_words),
                static_cast<unsigned long long>(tables[t].segments),
                static_cast<unsigned long long>(tables[t].leaf_pages),
                static_cast<unsigned long long>(estimated_switch(tables[t], sizes[sizes.size() - 2][t])));
  }
  std::fflush(stdout);
  if (options.rounds == 0) return;
  std::vector<Measured> measured(options.shares.size());
  std::vector<std::vector<Timed>> rows(options.shares.size()), rebuilds(options.shares.size()),
      chosen(options.shares.size());
  for (size_t k = 0; k < options.shares.size(); ++k) {
    measured[k].choice = choice_of(sizes[k]);
    measured[k].rows = sizes[k][0].erased_rows;
  }
  for (size_t round = 0; round < options.rounds; ++round) {
    for (size_t k = 0; k < options.shares.size(); ++k) {
      // Each road first, second or last in turn: an erasure may find the disk still
      // writing what the one before it wrote.
      const size_t roads = measured[k].choice == Choice::Mixed ? 3 : 2;
      for (size_t turn = 0; turn < roads; ++turn) {
        switch ((round + k + turn) % roads) {
          case 0: rows[k].push_back(time_erasure(base, k, FulltextRoad::RowByRow)); break;
          case 1: rebuilds[k].push_back(time_erasure(base, k, FulltextRoad::Rebuild)); break;
          default: chosen[k].push_back(time_erasure(base, k, std::nullopt)); break;
        }
      }
    }
    std::fprintf(stderr, "  round %zu done; load %s\n", round + 1, bench::load_averages().c_str());
  }
  std::printf("%zu rounds, medians in ms, elapsed then processor time; \"chosen\": the estimate's road (per table;"
              " \"mixed\" is timed too)\n",
              options.rounds);
  std::printf("%7s %8s %11s %9s %11s %15s | %9s %9s %15s | %10s %10s\n", "share", "rows", "row-by-row", "rebuild",
              "chosen", "chosen/cheaper", "rows cpu", "rbld cpu", "chosen/cheaper", "est. rows", "est. rebld");
  for (size_t k = 0; k < options.shares.size(); ++k) {
    Measured& m = measured[k];
    m.row_by_row = median(rows[k]);
    m.rebuild = median(rebuilds[k]);
    m.chosen = m.choice == Choice::RowByRow  ? m.row_by_row
               : m.choice == Choice::Rebuild ? m.rebuild
                                             : median(chosen[k]);
    double est_rows = 0, est_rebuild = 0;
    for (const FulltextErasureSize& size : sizes[k]) {
      if (size.erased_rows == 0) continue;
      est_rows += row_by_row_cost(size);
      est_rebuild += rebuild_cost(size);
    }
    std::printf("%6.2f%% %8zu %11.0f %9.0f %11s %15.2f | %9.0f %9.0f %15.2f | %10.3g %10.3g\n", 100 * options.shares[k],
                m.rows, m.row_by_row.wall, m.rebuild.wall,
                m.choice == Choice::RowByRow  ? "row by row"
                : m.choice == Choice::Rebuild ? "rebuild"
                                              : "mixed",
                m.chosen.wall / std::min(m.row_by_row.wall, m.rebuild.wall), m.row_by_row.cpu, m.rebuild.cpu,
                m.chosen.cpu / std::min(m.row_by_row.cpu, m.rebuild.cpu), est_rows, est_rebuild);
  }
  print_crossings(measured, "elapsed", &Timed::wall);
  print_crossings(measured, "processor", &Timed::cpu);
  std::printf("load %s\n", bench::load_averages().c_str());
  std::fflush(stdout);
}

template <typename T>
std::vector<T> parse_list(const char* text, double scale) {
  std::vector<T> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(static_cast<T>(std::strtod(item.c_str(), nullptr) * scale));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int arg = 1;
  for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
    if (std::strcmp(argv[arg], "--papers") == 0) {
      options.papers = true;
    } else if (std::strcmp(argv[arg], "--contiguous") == 0) {
      options.contiguous = true;
    } else if (std::strcmp(argv[arg], "--early") == 0) {
      options.early = true;
    } else if (std::strcmp(argv[arg], "--dir") == 0 && arg + 1 < argc) {
      options.keep_dir = argv[++arg];
    } else {
      die("usage: bench_erasure_road [--papers] [--contiguous] [--early] [--dir DIR] [notes,...] [shares in %,...] [rounds]");
    }
  }
  if (argc > arg) options.sizes = parse_list<size_t>(argv[arg], 1);
  if (argc > arg + 1) options.shares = parse_list<double>(argv[arg + 1], 0.01);
  if (argc > arg + 2) options.rounds = std::strtoul(argv[arg + 2], nullptr, 10);
  const fs::path dir = options.keep_dir ? *options.keep_dir
                                        : fs::temp_directory_path() / ("korvane-erase-road-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto texts = options.papers ? bench::read_scifact_texts("corpus.jsonl") : bench::scifact_sentences();
  std::printf("erasures of a source of a share of the rows, both full-text roads forced; load %s\n",
              bench::load_averages().c_str());
  for (size_t notes : options.sizes) run_size(dir, options, notes, texts);
  if (!options.keep_dir) fs::remove_all(dir);
  return 0;
}
