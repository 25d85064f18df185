// Vector arm over 100,000 x 384 vectors: the engine's arm (Hamming pre-selection of 192
// candidates, exact L2 rescoring, hydration of the 10 nearest nodes) against the bare
// vec0 k-nearest statement it issues, stepped to its end on the same connection, in
// alternation, in one read snapshot each. Prints p50/p99 of both and their ratio.
// Run: build/bin/bench_vector_arm [work dir] [queries]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/store/connection_setup.h"
#include "engine/engine.h"
#include "engine/search/vector_arm.h"
#include "engine/projection/vector_bytes.h"
#include "engine/projection/vector_table.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kRows = 100'000;
constexpr uint32_t kDim = 384;
constexpr size_t kLimit = 10;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class T>
T check(sql::SqlResult<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(kDim);
  float norm = 0;
  for (float& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (float& x : v) x /= norm;
  return v;
}

std::string json(const std::vector<float>& v) {
  std::string out = "[";
  char number[32];
  for (size_t i = 0; i < v.size(); ++i) {
    std::snprintf(number, sizeof number, "%s%.9g", i ? "," : "", static_cast<double>(v[i]));
    out += number;
  }
  return out + "]";
}

// The database: the engine's schema and vector table, then 100,000 note rows with their
// vectors, written directly in one transaction.
std::string build_database(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "vectors.db").string();
  std::filesystem::remove(path);
  {
    auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
    if (!opened) die("open failed");
    (void)opened->engine->close();
  }
  auto conn = open_managed_connection(path);
  if (!conn) die("connection failed");
  std::mt19937 rng(11);
  auto started = Clock::now();
  auto tx = check(sql::Transaction::begin(*conn, "BEGIN IMMEDIATE"), "begin");
  for (size_t i = 1; i <= kRows; ++i) {
    const auto cursor = static_cast<int64_t>(i);
    check(conn->execute("INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, row_kind, state) "
                        "VALUES(?1, 'note', ?2, 'bench', 'leaf', 'active')",
                        cursor, "{\"n\":" + std::to_string(i) + "}"),
          "node");
    const std::vector<uint8_t> bytes = encode_vector_bytes(random_vector(rng));
    VectorRowInsert row{cursor, bytes, bytes, "note", "note", 0};
    check(insert_vector_row_if_absent(*conn, row), "vector");
  }
  check(tx.commit(), "commit");
  std::printf("populated %zu x %u vectors in %.1f s\n", kRows, kDim,
              std::chrono::duration<double>(Clock::now() - started).count());
  return path;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "korvane_bench_vec";
  const size_t queries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300;
  const std::string path = build_database(dir);
  auto conn = open_managed_connection(path);
  if (!conn) die("connection failed");
  check(conn->pragma_update("query_only", "ON"), "query_only");

  const std::string bare_sql = build_vector_phase1_sql(nullptr, kVectorCandidates);
  std::mt19937 rng(23);
  std::vector<double> arm_ms, bare_ms;
  size_t arm_hits = 0, bare_rows = 0;
  for (size_t q = 0; q < queries + 10; ++q) {
    const std::string query = json(random_vector(rng));
    const bool warmup = q < 10;
    for (int turn = 0; turn < 2; ++turn) {
      const bool arm_first = (q % 2 == 0);
      const bool run_arm = (turn == 0) == arm_first;
      auto tx = check(sql::Transaction::begin(*conn, "BEGIN DEFERRED"), "snapshot");
      const auto start = Clock::now();
      if (run_arm) {
        VectorArmInput input{query, query, nullptr, kLimit, kLimit, 0, false};
        arm_hits += check(run_vector_arm(*conn, input), "arm").size();
      } else {
        auto stmt = check(conn->prepare(bare_sql), "prepare");
        check(stmt.bind_all(query, query), "bind");
        while (check(stmt.step(), "step")) ++bare_rows;
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      check(tx.commit(), "end snapshot");
      if (!warmup) (run_arm ? arm_ms : bare_ms).push_back(ms);
    }
  }
  const double arm_p50 = percentile(arm_ms, 0.5), bare_p50 = percentile(bare_ms, 0.5);
  std::printf("queries: %zu (hits per arm call %.1f, rows per bare statement %.1f)\n", queries,
              static_cast<double>(arm_hits) / static_cast<double>(queries + 10),
              static_cast<double>(bare_rows) / static_cast<double>(queries + 10));
  std::printf("bare vec0 k-nearest statement: p50 %.2f ms  p99 %.2f ms\n", bare_p50, percentile(bare_ms, 0.99));
  std::printf("engine vector arm:             p50 %.2f ms  p99 %.2f ms\n", arm_p50, percentile(arm_ms, 0.99));
  std::printf("ratio engine/bare p50: %.3fx (target <= 1.2x)\n", arm_p50 / bare_p50);
  return 0;
}
