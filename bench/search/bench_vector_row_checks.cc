// What the vector extension's checks of a row's place cost: this build's vec0.so against
// another build of it (--baseline: the vec0.so of a build without the checks, e.g. the
// main branch's build/bin/sqlite-vec/vec0.so), each loaded into a connection of its own on
// one file of N rows of random values, statement by statement in alternation (which goes first
// alternates too):
//   - the vector arm's statement: the k-nearest 192 over the sign bits, then the exact L2
//     rescoring of the 192 by point queries (each point query now reads the row id its
//     place holds before it reads the floats);
//   - the deletion of 200 rows, in a transaction rolled back (an erasure's vector deletes,
//     each of which now checks the row's slot and the chunk's blobs first).
// Prints the medians of both, their ratio (checked / baseline) and the load average.
//
//   bench_vector_row_checks --baseline PATH [--rows N] [--rounds R] [--dir DIR]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/projection/vector_bytes.h"
#include "engine/projection/vector_table.h"
#include "engine/search/vector_arm.h"
#include "engine/store/sqlite_vec_extension.h"
#include "search/bench_support.h"

using namespace korvane;
using bench::check;
using bench::die;

namespace {

constexpr uint32_t kDim = 384;
constexpr int kDeletes = 200;

// Values spread evenly over [-1, 1]: the checks cost the same whatever the vectors hold.
std::vector<float> random_values(std::mt19937& rng) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& x : v) x = uniform(rng);
  return v;
}

std::string json(const std::vector<float>& v) {
  std::string out = "[";
  for (float x : v) out += (out.size() > 1 ? "," : "") + std::to_string(x);
  return out + "]";
}

// A connection to `path` with the vec0.so at `library` loaded into it alone.
sql::Connection connect(const std::string& path, const std::string& library) {
  auto conn = check(sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
  sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  char* error = nullptr;
  if (sqlite3_load_extension(conn.raw(), library.c_str(), "sqlite3_vec_init", &error) != SQLITE_OK) {
    die("could not load " + library + ": " + (error ? error : ""));
  }
  return conn;
}

void make_file(const std::string& path, int rows, std::mt19937& rng) {
  auto conn = connect(path, sqlite_vec_library_path());
  check(conn.execute_batch(vector_partition_create_sql(kDim, false, {}) + "; BEGIN"), "create");
  for (int rowid = 1; rowid <= rows; ++rowid) {
    const auto bytes = encode_vector_bytes(random_values(rng));
    check(conn.execute("INSERT INTO vector_default(rowid, embedding, embedding_bin, source_type, kind, created_at, "
                       "status, live) VALUES(?1, ?2, vec_quantize_binary(?2), 'note', 'note', 0, '', 1)",
                       static_cast<int64_t>(rowid), bytes),
          "insert");
  }
  check(conn.execute_batch("COMMIT"), "commit");
}

void vector_arm_statement(sql::Connection& conn, const std::string& query) {
  auto stmt = check(conn.prepare_cached(build_vector_phase1_sql(nullptr, kVectorCandidates)), "prepare");
  check(stmt.bind_text(1, query), "bind");
  check(stmt.bind_text(2, query), "bind");
  size_t rows = 0;
  while (check(stmt.step(), "step")) ++rows;
  if (rows != kVectorCandidates) die("the vector arm's statement gave " + std::to_string(rows) + " rows");
}

void deletions(sql::Connection& conn, const std::vector<int64_t>& rowids) {
  check(conn.execute_batch("BEGIN"), "begin");
  for (int64_t rowid : rowids) {
    if (check(conn.execute("DELETE FROM vector_default WHERE rowid = ?1", rowid), "delete") != 1) die("no row");
  }
  check(conn.execute_batch("ROLLBACK"), "rollback");
}

struct Pair {
  std::vector<double> checked, baseline;
  void print(const char* what) const {
    const double a = bench::median(checked), b = bench::median(baseline);
    std::printf("%-44s checked %8.3f ms   baseline %8.3f ms   ratio %.3f\n", what, a, b, a / b);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string baseline, dir = std::filesystem::temp_directory_path() / "bench_vector_row_checks";
  int rows = 20000, rounds = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--baseline") baseline = value;
    else if (flag == "--rows") rows = std::stoi(value);
    else if (flag == "--rounds") rounds = std::stoi(value);
    else if (flag == "--dir") dir = value;
    else die("unknown flag " + flag);
  }
  if (baseline.empty()) die("usage: bench_vector_row_checks --baseline PATH [--rows N] [--rounds R] [--dir DIR]");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/vectors.db";
  std::mt19937 rng(7);
  make_file(path, rows, rng);

  auto checked = connect(path, sqlite_vec_library_path());
  auto base = connect(path, baseline);
  Pair arm, erase;
  for (int round = -3; round < rounds; ++round) {  // three rounds to warm up
    const std::string query = json(random_values(rng));
    std::vector<int64_t> doomed;
    for (int i = 0; i < kDeletes; ++i) doomed.push_back(1 + static_cast<int64_t>(rng() % static_cast<unsigned>(rows)));
    std::sort(doomed.begin(), doomed.end());
    doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
    for (int side = 0; side < 2; ++side) {
      const bool ours = (side + round) % 2 == 0;
      auto& conn = ours ? checked : base;
      auto t0 = std::chrono::steady_clock::now();
      vector_arm_statement(conn, query);
      const double arm_ms = bench::ms_since(t0);
      t0 = std::chrono::steady_clock::now();
      deletions(conn, doomed);
      const double erase_ms = bench::ms_since(t0);
      if (round < 0) continue;
      (ours ? arm.checked : arm.baseline).push_back(arm_ms);
      (ours ? erase.checked : erase.baseline).push_back(erase_ms);
    }
  }
  std::printf("%d rows of %u dimensions, %d rounds, load average %s\n", rows, kDim, rounds,
              bench::load_averages().c_str());
  arm.print("vector arm statement (k 192, rescored)");
  erase.print(("deletion of " + std::to_string(kDeletes) + " rows (rolled back)").c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
