// The cost of opening a file whose attribute rows are re-derived at every open. For each
// size, a file of N nodes with two filterable projections (a string and a number) is
// opened without an embedder, against the bare statements that re-derive the same rows
// into the same indexed table (per projection, a DELETE and one INSERT ... SELECT with the
// same extraction, in one transaction), measured in alternation on the same file. Also
// the open of the same file before the projections were declared, for the fixed cost of
// an open. Prints the medians and the ratio open / bare (target at most 2).
//
//   bench_open_rederive [--counts 40000,320000] [--runs 5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_stats.h"
#include "engine/engine.h"
#include "engine/store/connection_setup.h"
#include "projection/open_bench_file.h"
#include "search/bench_support.h"

using namespace korvane;
using bench::die;
using Clock = std::chrono::steady_clock;

namespace {

namespace fs = std::filesystem;

double timed_open_ms(const std::string& path) {
  auto start = Clock::now();
  auto engine = bench::open_engine(path);
  double ms = bench::ms_since(start);
  if (!engine->close()) die("close failed");
  return ms;
}

// The same rows as the open re-derives, by the bare statements. Returns the time and the
// number of attribute rows written.
double timed_bare_ms(const std::string& path, int64_t& rows) {
  auto conn = open_managed_connection(path);
  if (!conn) die("bare connection failed");
  auto start = Clock::now();
  auto tx = sql::Transaction::begin(*conn, "BEGIN IMMEDIATE");
  if (!tx) die("bare begin failed");
  for (const char* name : {"title", "year"}) {
    const std::string json_path = std::string("$.\"") + name + "\"";
    if (!conn->execute("DELETE FROM canonical_attributes WHERE attr_name = ?1", name) ||
        !conn->execute("INSERT INTO canonical_attributes(write_cursor, attr_name, attr_value) "
                       "SELECT write_cursor, ?1, v FROM (SELECT write_cursor, CASE WHEN json_valid(body) THEN "
                       "CASE json_type(body, ?2) WHEN 'true' THEN 'true' WHEN 'false' THEN 'false' "
                       "WHEN 'null' THEN NULL WHEN 'object' THEN NULL WHEN 'array' THEN NULL "
                       "ELSE CAST(json_extract(body, ?2) AS TEXT) END END AS v FROM canonical_nodes "
                       "WHERE superseded_at IS NULL AND state = 'active') WHERE v IS NOT NULL",
                       name, json_path)) {
      die("bare statements failed");
    }
  }
  if (!tx->commit()) die("bare commit failed");
  double ms = bench::ms_since(start);
  rows = conn->query_int64("SELECT COUNT(*) FROM canonical_attributes").value_or(0).value_or(-1);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> counts = {40000, 320000};
  size_t runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--counts") counts = bench::parse_list(argv[i + 1]);
    if (arg == "--runs") runs = std::max<size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
  }
  const fs::path dir = fs::temp_directory_path() / ("korvane-open-rederive-" + std::to_string(getpid()));
  std::printf("load averages %s\n", bench::load_averages().c_str());
  std::printf("%8s %14s %14s %10s %12s\n", "nodes", "open no proj", "open 2 proj", "bare", "open / bare");
  for (size_t count : counts) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "bench.db").string();
    bench::fill_open_bench_file(path, count);
    std::vector<double> plain, opened, bare;
    for (size_t r = 0; r < runs; ++r) plain.push_back(timed_open_ms(path));
    bench::declare_open_bench_projections(path);
    int64_t rows = 0;
    for (size_t r = 0; r < runs; ++r) {
      opened.push_back(timed_open_ms(path));
      bare.push_back(timed_bare_ms(path, rows));
    }
    if (rows != static_cast<int64_t>(2 * count)) die("the bare statements wrote an unexpected number of rows");
    const double open_ms = bench::median(opened), bare_ms = bench::median(bare);
    std::printf("%8zu %11.1f ms %11.1f ms %7.1f ms %12.2f\n", count, bench::median(plain), open_ms, bare_ms,
                open_ms / bare_ms);
  }
  fs::remove_all(dir);
  std::printf("load averages %s\n", bench::load_averages().c_str());
  return 0;
}
