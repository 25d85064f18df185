// The vector arm against a memory-resident brute-force scan of the same sign bits and
// floats (Hamming top 192, exact L2 of those, best 10), in one run, query by query in
// alternation, each in a read snapshot of its own:
//   - the scan (the baseline of every ratio);
//   - the first phase alone (the k-nearest statement over the sign bits) at k = 10, 192;
//   - both phases (k-nearest, then the L2 rescoring of the k candidates) at k = 10, 192;
//   - the engine's arm: both phases at 192, then the hydration of the best 10 nodes.
// Prints the medians, their ratios to the scan, and on how many queries the arm's first
// 10 rows are the scan's best 10.
//
//   bench_vector_arm [--db FILE --queries QUERIES.json] [--rows N] [--rounds R] [--dir DIR]
//
// With --db, an engine file with stored vectors (bench/search/vector_arm_scale.py makes
// them with the real embedder) and QUERIES.json, a JSON list of raw query vectors; the
// sign bits are taken of each query minus the file's pinned mean, as a search does.
// Without, a file of N random unit vectors (default 100,000) is made in DIR and the
// queries are random too. R queries are timed (default 60, after 5 to warm up).
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/projection/embedder_profile.h"
#include "engine/projection/vector_bytes.h"
#include "engine/projection/vector_table.h"
#include "engine/search/vector_arm.h"
#include "engine/store/connection_setup.h"
#include "engine/store/sqlite_vec_extension.h"
#include "search/bench_support.h"

using namespace korvane;
using bench::check;
using bench::die;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kDim = 384;
constexpr size_t kWords = kDim / 64;
constexpr size_t kBest = 10;

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(kDim);
  float norm = 0;
  for (float& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

// The engine's schema and vector table, then `rows` note rows with random vectors,
// written directly in one transaction.
std::string build_random_database(const std::filesystem::path& dir, size_t rows) {
  std::filesystem::create_directories(dir);
  const std::string path = (dir / ("vectors-" + std::to_string(rows) + ".db")).string();
  std::filesystem::remove(path);
  {
    auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
    if (!opened) die("open failed");
    (void)opened->engine->close();
  }
  auto conn = open_managed_connection(path);
  if (!conn) die("connection failed");
  std::mt19937 rng(11);
  auto tx = check(sql::Transaction::begin(*conn, "BEGIN IMMEDIATE"), "begin");
  for (size_t i = 1; i <= rows; ++i) {
    const auto cursor = static_cast<int64_t>(i);
    check(conn->execute("INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, row_kind, state) "
                        "VALUES(?1, 'note', ?2, 'bench', 'leaf', 'active')",
                        cursor, "{\"n\":" + std::to_string(i) + "}"),
          "node");
    const std::vector<uint8_t> bytes = encode_vector_bytes(random_vector(rng));
    check(insert_vector_row_if_absent(*conn, {cursor, bytes, bytes, "note", "note", 0}), "vector");
  }
  check(tx.commit(), "commit");
  return path;
}

// The live rows' sign bits and floats, in memory, and where each row stands in the order
// in which the vector extension meets equal distances (chunks in the order it reads them,
// within a chunk the later place first), so that the scan picks the same candidates.
struct Resident {
  std::vector<int64_t> rowids;
  std::vector<uint64_t> bits;  // kWords per row
  std::vector<float> floats;   // kDim per row
  std::vector<int64_t> tie_rank;
};

Resident load_resident(sql::Connection& conn) {
  std::map<int64_t, int64_t> chunk_rank;
  auto chunks = check(conn.prepare("SELECT chunk_id FROM vector_default_chunks WHERE partition01 = 1"), "chunks");
  while (check(chunks.step(), "step")) chunk_rank.emplace(chunks.column_int64(0), static_cast<int64_t>(chunk_rank.size()));
  Resident r;
  auto stmt = check(conn.prepare("SELECT v.rowid, v.embedding, v.embedding_bin, p.chunk_id, p.chunk_offset FROM "
                                 "vector_default v JOIN vector_default_rowids p ON p.rowid = v.rowid WHERE v.live = 1"),
                    "scan");
  while (check(stmt.step(), "step")) {
    const auto floats = stmt.column_blob(1);
    const auto bits = stmt.column_blob(2);
    if (floats.size() != kDim * 4 || bits.size() != kDim / 8) die("unexpected vector size");
    r.rowids.push_back(stmt.column_int64(0));
    r.tie_rank.push_back(chunk_rank.at(stmt.column_int64(3)) * 1'000'000 - stmt.column_int64(4));
    const size_t at = r.bits.size();
    r.bits.resize(at + kWords);
    std::memcpy(r.bits.data() + at, bits.data(), bits.size());
    const size_t fat = r.floats.size();
    r.floats.resize(fat + kDim);
    std::memcpy(r.floats.data() + fat, floats.data(), floats.size());
  }
  return r;
}

// The sign bits as the vector extension quantizes: bit i set when value i is positive.
std::vector<uint64_t> sign_bits(const std::vector<float>& v) {
  std::vector<uint64_t> words(kWords, 0);
  for (size_t i = 0; i < kDim; ++i) {
    if (v[i] > 0) words[i / 64] |= uint64_t{1} << (i % 64);
  }
  return words;
}

[[gnu::target_clones("popcnt", "default")]] void hamming_all(const Resident& r, const uint64_t* query,
                                                             std::vector<uint32_t>& out) {
  out.resize(r.rowids.size());
  const uint64_t* row = r.bits.data();
  for (size_t i = 0; i < r.rowids.size(); ++i, row += kWords) {
    uint32_t d = 0;
    for (size_t w = 0; w < kWords; ++w) d += static_cast<uint32_t>(std::popcount(row[w] ^ query[w]));
    out[i] = d;
  }
}

float l2(const float* a, const float* b) {
  float sum = 0;
  for (size_t i = 0; i < kDim; ++i) {
    const float t = a[i] - b[i];
    sum += t * t;
  }
  return std::sqrt(sum);
}

// The brute-force scan: Hamming top 192, exact L2 of those, the best 10 rowids.
std::vector<int64_t> scan(const Resident& r, const std::vector<uint64_t>& query_bits, const std::vector<float>& raw,
                          std::vector<uint32_t>& distances, std::vector<uint32_t>& order) {
  hamming_all(r, query_bits.data(), distances);
  order.resize(distances.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const size_t k = std::min<size_t>(kVectorCandidates, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                    [&](uint32_t a, uint32_t b) {
                      return distances[a] != distances[b] ? distances[a] < distances[b]
                                                          : r.tie_rank[a] < r.tie_rank[b];
                    });
  std::vector<std::pair<float, int64_t>> rescored;
  for (size_t i = 0; i < k; ++i) {
    rescored.emplace_back(l2(r.floats.data() + size_t{order[i]} * kDim, raw.data()), r.rowids[order[i]]);
  }
  std::stable_sort(rescored.begin(), rescored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int64_t> best;
  for (size_t i = 0; i < std::min(kBest, rescored.size()); ++i) best.push_back(rescored[i].second);
  return best;
}

struct Query {
  std::vector<float> raw;
  std::vector<uint8_t> raw_bytes;   // as the table stores a vector
  std::vector<uint8_t> sign_bytes;  // the centred vector when the file has a pinned mean
  std::vector<uint64_t> bits;
};

std::vector<Query> make_queries(const std::vector<std::vector<float>>& raws, const std::optional<std::vector<float>>& mean) {
  std::vector<Query> queries;
  for (const auto& raw : raws) {
    const std::vector<float> sign = mean ? subtract_mean(raw, *mean) : raw;
    queries.push_back({raw, encode_vector_bytes(raw), encode_vector_bytes(sign), sign_bits(sign)});
  }
  return queries;
}

size_t step_all(sql::Connection& conn, const std::string& sql, const Query& q) {
  auto stmt = check(conn.prepare_cached(sql), "prepare");
  check(stmt.bind_all(q.sign_bytes, q.raw_bytes), "bind");
  size_t rows = 0;
  while (check(stmt.step(), "step")) ++rows;
  (void)stmt.reset();
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  std::string db, queries_path;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "korvane_bench_vec";
  size_t rows = 100'000, rounds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--db") db = value;
    else if (flag == "--queries") queries_path = value;
    else if (flag == "--rows") rows = std::strtoul(value.c_str(), nullptr, 10);
    else if (flag == "--rounds") rounds = std::strtoul(value.c_str(), nullptr, 10);
    else if (flag == "--dir") dir = value;
    else die("unknown argument " + flag);
  }
  std::vector<std::vector<float>> raws;
  if (db.empty()) {
    db = build_random_database(dir, rows);
    std::mt19937 rng(23);
    for (size_t i = 0; i < rounds + 5; ++i) raws.push_back(random_vector(rng));
  } else {
    std::ifstream in(queries_path);
    if (!in) die("cannot read " + queries_path);
    for (const auto& v : nlohmann::json::parse(in)) raws.push_back(v.get<std::vector<float>>());
  }

  if (auto registered = register_sqlite_vec_extension(); !registered) die(registered.error());
  auto conn = open_managed_connection(db);
  if (!conn) die("connection failed");
  check(conn->pragma_update("query_only", "ON"), "query_only");
  check(conn->pragma_update("mmap_size", std::to_string(uint64_t{1} << 30)), "mmap_size");  // as the readers
  auto mean = read_pinned_mean_vec(*conn, kDim);
  if (!mean) die("could not read the pinned mean");
  const Resident resident = load_resident(*conn);
  const std::vector<Query> queries = make_queries(raws, *mean);
  std::printf("%zu live vectors in %s (%s); %zu queries, %zu of them timed; load %s\n", resident.rowids.size(),
              db.c_str(), mean->has_value() ? "mean-centred sign bits" : "raw sign bits", queries.size(),
              queries.size() - std::min<size_t>(5, queries.size()), bench::load_averages().c_str());

  struct Path {
    std::string name;
    std::string sql;  // empty: the scan or the arm
  };
  const std::string phase1 =
      "SELECT rowid, distance, ?2 IS NULL FROM vector_default WHERE embedding_bin MATCH vec_quantize_binary(vec_f32(?1)) "
      "AND live = 1 ORDER BY distance LIMIT ";
  const std::vector<Path> paths = {
      {"memory-resident scan (baseline)", ""},
      {"first phase, k = 10", phase1 + "10"},
      {"first phase, k = 192", phase1 + "192"},
      {"both phases, k = 10", build_vector_phase1_sql(nullptr, 10, 10)},
      {"both phases, k = 192", build_vector_phase1_sql(nullptr, kVectorCandidates, kVectorCandidates)},
      {"vector arm (both phases, best 10 hydrated)", "arm"},
  };
  std::map<std::string, std::vector<double>> ms;
  std::vector<uint32_t> distances, order;
  size_t agree = 0, timed = 0;
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    const Query& q = queries[qi];
    const bool warmup = qi < 5 && queries.size() > 5;
    std::vector<int64_t> scan_best, arm_best;
    for (size_t p = 0; p < paths.size(); ++p) {
      const Path& path = paths[(p + qi) % paths.size()];  // each path in every position in turn
      auto tx = check(sql::Transaction::begin(*conn, "BEGIN DEFERRED"), "snapshot");
      const auto start = Clock::now();
      if (path.sql.empty()) {
        scan_best = scan(resident, q.bits, q.raw, distances, order);
      } else if (path.sql == "arm") {
        VectorArmInput input{q.sign_bytes, q.raw_bytes, nullptr, kBest, kBest, 0, true};
        for (const SearchHit& hit : check(run_vector_arm(*conn, input), "arm")) {
          arm_best.push_back(static_cast<int64_t>(hit.write_cursor));
        }
      } else {
        step_all(*conn, path.sql, q);
      }
      const double elapsed = bench::ms_since(start);
      check(tx.commit(), "end snapshot");
      if (!warmup) ms[path.name].push_back(elapsed);
    }
    if (!warmup) {
      ++timed;
      // The arm reads on past 10 rows while they hold fewer than 10 distinct bodies.
      arm_best.resize(std::min(arm_best.size(), kBest));
      agree += scan_best == arm_best;
    }
  }
  const double baseline = bench::median(ms[paths[0].name]);
  std::printf("%-46s %10s %10s\n", "median over the timed queries", "ms", "x scan");
  for (const Path& path : paths) {
    const double m = bench::median(ms[path.name]);
    std::printf("%-46s %10.3f %10.2f\n", path.name.c_str(), m, m / baseline);
  }
  std::printf("the arm's first %zu rows are the scan's best on %zu of %zu queries\n", kBest, agree, timed);
  std::printf("vector arm / scan: %.2fx (goal <= 6x)\n", bench::median(ms[paths.back().name]) / baseline);
  // What the rescoring adds to the k-nearest phase, query by query.
  std::vector<double> rescoring;
  const auto& first = ms["first phase, k = 192"];
  const auto& both = ms["both phases, k = 192"];
  for (size_t i = 0; i < first.size(); ++i) rescoring.push_back(both[i] - first[i]);
  const double first_ms = bench::median(first), rescoring_ms = bench::median(rescoring);
  std::printf("rescoring 192 candidates: %.3f ms, the k-nearest phase %.3f ms: %.2fx (goal <= 1x)\n", rescoring_ms,
              first_ms, rescoring_ms / first_ms);
  return 0;
}
