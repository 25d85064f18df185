// How search time grows with the number of matching rows: two databases, one with 8x the
// matching rows of the other, searched side by side in one run.
//  - text-only search over N matching edges ("linkword") and over N matching nodes;
//  - hybrid search (a query vector from a small deterministic embedder) over N matching
//    nodes ("common"), with and without the graph arm;
//  - the bare FTS5 statement that finds the best of those rows, as a hand-written program
//    would issue it ("... MATCH ?1 ORDER BY rank LIMIT 10", bodies of the 10 read), on a
//    connection of the benchmark's own;
//  - the bare statements of a hand-written hybrid search: that FTS5 statement cut at 100
//    rows (the lexical head a hybrid search of limit 10 reads) and the k-nearest statement
//    over the vector table (sign-bit pre-selection, exact rescoring), on the same connection.
// Prints the median of several interleaved rounds per search, the ratio large/small (8x the rows) and
// the ratio engine/bare statements at the large size.
// Run: build/bin/bench_search_growth [small N] [rounds] [work dir]
// (KORVANE_BENCH_KEEP set: the databases stay in the work dir.)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_error.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "engine/search/vector_arm.h"
#include "engine/store/connection_setup.h"
#include "search/bench_support.h"
#include "support/fake_embedder.h"

using namespace korvane;
using bench::die;
using bench::load_average;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBatch = 2000;
constexpr uint64_t kLimit = 10;

std::string words(std::mt19937& rng, size_t count) {
  static const char* const kVocabulary[] = {"alpha", "river", "stone", "amber", "cloud", "delta", "ember", "flint",
                                            "grove", "harbor", "island", "jungle", "kettle", "lantern", "meadow",
                                            "nectar", "orchid", "pepper", "quartz", "raven", "saddle", "timber"};
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += ' ';
    out += kVocabulary[rng() % std::size(kVocabulary)];
  }
  return out;
}

// N nodes whose text holds "common" and N edges whose body holds "linkword", the edges
// between random nodes; every node vector-indexed and embedded.
struct Database {
  size_t rows = 0;
  std::shared_ptr<Engine> engine;
  std::optional<sql::Connection> bare;
};

void write_all(Engine& engine, std::vector<PreparedWrite>& batch, bool flush) {
  if (batch.size() < kBatch && !(flush && !batch.empty())) return;
  if (!engine.write(batch)) die("write failed");
  batch.clear();
}

Database build(const std::filesystem::path& dir, size_t rows) {
  const std::string path = (dir / ("growth-" + std::to_string(rows) + ".db")).string();
  auto opened = Engine::open_with_choice(path, CustomEmbedderChoice{std::make_shared<testing::FakeEmbedder>(8)});
  if (!opened) die("open failed: " + describe_open_error(opened.error()));
  Database db;
  db.rows = rows;
  db.engine = opened->engine;
  Engine& engine = *db.engine;
  // Declared first: a declaration waits for pending projection work.
  ProjectionSpec text;
  text.name = "text";
  text.roles = {ProjectionRole::Searchable};
  text.vector = VectorTarget{};
  if (auto ok = engine.configure_projections({text}, {}); !ok) {
    die("configure_projections failed: " + std::string(ok.error().code_name()) + " " + ok.error().text());
  }
  const auto started = Clock::now();
  std::mt19937 rng(static_cast<unsigned>(rows));
  std::vector<PreparedWrite> batch;
  for (size_t i = 0; i < rows; ++i) {
    NodeWrite node;
    node.kind = "note";
    node.body = "{\"text\":\"common topic " + std::to_string(i) + words(rng, 4 + rng() % 12) + "\"}";
    node.logical_id = "n" + std::to_string(i);
    node.source_id = "bench";
    batch.push_back(std::move(node));
    write_all(engine, batch, false);
  }
  for (size_t i = 0; i < rows; ++i) {
    EdgeWrite edge;
    edge.kind = "cites";
    edge.from = "n" + std::to_string(rng() % rows);
    edge.to = "n" + std::to_string(rng() % rows);
    edge.body = "linkword fact " + std::to_string(i) + words(rng, 4 + rng() % 12);
    edge.source_id = "bench";
    edge.confidence = 0.5 + static_cast<double>(rng() % 50) / 100.0;
    batch.push_back(std::move(edge));
    write_all(engine, batch, false);
  }
  write_all(engine, batch, true);
  if (auto ok = engine.drain(600'000); !ok) die("drain failed: " + std::string(ok.error().code_name()));
  std::printf("built %zu matching nodes and %zu matching edges in %.1f s\n", rows, rows,
              std::chrono::duration<double>(Clock::now() - started).count());
  auto bare = open_managed_connection(path);
  if (!bare) die("bare connection failed");
  db.bare = std::move(*bare);
  return db;
}

// The best `rows` rows of an FTS5 table by rank, with their bodies.
size_t bare_top(sql::Connection& conn, const std::string& table, const std::string& fts_query, int rows_wanted = 10) {
  auto stmt = conn.prepare_cached("SELECT rowid, body, rank FROM " + table + " WHERE " + table +
                                  " MATCH ?1 ORDER BY rank LIMIT " + std::to_string(rows_wanted));
  if (!stmt || !stmt->bind_all(fts_query)) die("bare statement failed");
  size_t rows = 0;
  while (true) {
    auto row = stmt->step();
    if (!row) die("bare statement failed");
    if (!*row) break;
    rows += stmt->column_text(1).empty() ? 0 : 1;
  }
  return rows;
}

// The k-nearest statement of the vector arm, for the query vector of `text`.
size_t bare_nearest(sql::Connection& conn, const char* text) {
  static const std::string sql = build_vector_phase1_sql(nullptr, kVectorCandidates);
  auto vector = testing::FakeEmbedder(8).embed(text);
  if (!vector) die("embedding failed");
  std::string json = "[";
  for (float x : *vector) json += (json.size() > 1 ? "," : "") + std::to_string(x);
  json += "]";
  auto stmt = conn.prepare_cached(sql);
  if (!stmt || !stmt->bind_all(json, json)) die("bare k-nearest statement failed");
  size_t rows = 0;
  while (true) {
    auto row = stmt->step();
    if (!row) die("bare k-nearest statement failed");
    if (!*row) break;
    ++rows;
  }
  return rows;
}

struct Search {
  const char* name;
  std::function<size_t(Database&)> run;  // the number of hits or rows
};

// Medians per search and database. Each search is warmed first, once per reader thread
// (searches go to the readers in turn, and each has a statement cache and mapped pages of
// its own); then every round times each search once on each database, so that a change in
// the machine's speed during the run falls on all of them alike.
std::vector<std::array<bench::Timing, 2>> median_searches(std::vector<Database>& dbs, const std::vector<Search>& searches,
                                                          int rounds) {
  for (const Search& search : searches) {
    for (Database& db : dbs) {
      for (int i = 0; i < 8; ++i) (void)search.run(db);
    }
  }
  std::vector<std::array<std::vector<double>, 2>> wall(searches.size()), cpu(searches.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t s = 0; s < searches.size(); ++s) {
      for (size_t d = 0; d < 2; ++d) {
        const bench::Timing t = bench::median_timing(1, [&] {
          if (searches[s].run(dbs[d]) == 0) die(std::string(searches[s].name) + " found nothing");
        });
        wall[s][d].push_back(t.wall_ms);
        cpu[s][d].push_back(t.cpu_ms);
      }
    }
  }
  std::vector<std::array<bench::Timing, 2>> out(searches.size());
  for (size_t s = 0; s < searches.size(); ++s) {
    for (size_t d = 0; d < 2; ++d) out[s][d] = {bench::median(wall[s][d]), bench::median(cpu[s][d])};
  }
  return out;
}

size_t hybrid(Database& db, const char* query, bool graph) {
  HybridSearchRequest request;
  request.query = query;
  request.limit = kLimit;
  request.use_graph_arm = graph;
  auto found = db.engine->search_reranked_view_with_limit(request);
  if (!found) die("hybrid search failed");
  return found->results.size();
}

size_t text_only(Database& db, const char* query) {
  auto found = db.engine->search_text_only_view_with_limit(query, {}, kLimit);
  if (!found) die("text-only search failed");
  return found->results.size();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t small = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::filesystem::path dir =
      argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path() / "korvane-search-growth";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<Database> dbs;
  dbs.push_back(build(dir, small));
  dbs.push_back(build(dir, small * 8));

  const std::vector<Search> searches = {
      {"text-only, matching edges", [](Database& db) { return text_only(db, "linkword"); }},
      {"text-only, matching nodes", [](Database& db) { return text_only(db, "common"); }},
      {"hybrid, matching nodes", [](Database& db) { return hybrid(db, "common", false); }},
      {"hybrid + graph arm, matching nodes", [](Database& db) { return hybrid(db, "common", true); }},
      {"hybrid, matching edges", [](Database& db) { return hybrid(db, "linkword", false); }},
      {"bare FTS5 top 10, edges", [](Database& db) { return bare_top(*db.bare, "search_index_edges", "\"linkword\""); }},
      {"bare FTS5 top 10, nodes", [](Database& db) { return bare_top(*db.bare, "search_index", "\"common\""); }},
      {"bare FTS5 top 100 + k-nearest, nodes",
       [](Database& db) {
         return bare_top(*db.bare, "search_index", "\"common\"", 100) + bare_nearest(*db.bare, "common");
       }},
      {"bare FTS5 top 100 + k-nearest, edges",
       [](Database& db) {
         return bare_top(*db.bare, "search_index_edges", "\"linkword\"", 100) + bare_nearest(*db.bare, "linkword");
       }},
  };
  std::printf("limit %llu, median of %d interleaved rounds, load average %.1f at start; wall-clock time, and the process's CPU "
              "time (all threads)\n",
              static_cast<unsigned long long>(kLimit), rounds, load_average());
  const std::string a_rows = std::to_string(small), b_rows = std::to_string(small * 8);
  std::printf("%-36s %10s %10s %6s   %10s %10s %6s\n", "search", ("wall " + a_rows).c_str(),
              ("wall " + b_rows).c_str(), "ratio", ("cpu " + a_rows).c_str(), ("cpu " + b_rows).c_str(), "ratio");
  std::vector<bench::Timing> large;
  const auto timings = median_searches(dbs, searches, rounds);
  for (size_t s = 0; s < searches.size(); ++s) {
    const auto& [a, b] = timings[s];
    large.push_back(b);
    std::printf("%-36s %7.2f ms %7.2f ms %5.1fx   %7.2f ms %7.2f ms %5.1fx\n", searches[s].name, a.wall_ms, b.wall_ms,
                b.wall_ms / a.wall_ms, a.cpu_ms, b.cpu_ms, b.cpu_ms / a.cpu_ms);
  }
  const bench::Timing bare_edges = large[5], bare_nodes = large[6], bare_hybrid_nodes = large[7],
                      bare_hybrid_edges = large[8];
  std::printf("at %zu matching rows, engine / bare statements (target <= 2x), wall (cpu):\n", small * 8);
  const auto ratio = [](const bench::Timing& engine, const bench::Timing& bare) {
    char text[48];
    std::snprintf(text, sizeof text, "%.2fx (%.2fx)", engine.wall_ms / bare.wall_ms, engine.cpu_ms / bare.cpu_ms);
    return std::string(text);
  };
  std::printf("  against bare FTS5 top 10: text-only over edges %s, text-only over nodes %s, hybrid over nodes %s, "
              "with graph arm %s, hybrid over edges %s\n",
              ratio(large[0], bare_edges).c_str(), ratio(large[1], bare_nodes).c_str(),
              ratio(large[2], bare_nodes).c_str(), ratio(large[3], bare_nodes).c_str(),
              ratio(large[4], bare_edges).c_str());
  std::printf("  against bare FTS5 top 100 + k-nearest: hybrid over nodes %s, with graph arm %s, hybrid over edges %s\n",
              ratio(large[2], bare_hybrid_nodes).c_str(), ratio(large[3], bare_hybrid_nodes).c_str(),
              ratio(large[4], bare_hybrid_edges).c_str());
  std::printf("load average %.1f at end\n", load_average());
  for (Database& db : dbs) (void)db.engine->close();
  if (std::getenv("KORVANE_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);
  return 0;
}
