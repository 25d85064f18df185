// Search speed on 100,000 nodes (the SciFact documents and generated text from their
// vocabulary) and a 100,000-edge graph between them.
//  1. Text-only searches through the engine, alternating with the bare FTS5 bm25()
//     statement they issue, run on a connection of its own: p50/p99 of both and ratios.
//  2. Graph-assisted hybrid searches and search expansions: p50/p99.
// Run: build/bin/bench_search_speed [scifact dir] [work dir]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/store/connection_setup.h"
#include "engine/engine.h"
#include "engine/search/search_expansion.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "query/text_query.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

// Edge endpoints are drawn from d0 to d99999, and make_bodies pads the bodies to at least this
// many, so every endpoint names a written node.
constexpr size_t kNodes = 100'000;
constexpr size_t kEdges = 100'000;
// Writes go to the engine in groups of this many, in one engine.write call per full batch.
constexpr size_t kBatch = 2000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// An explicit first argument is returned as given. Otherwise the search walks up from the current
// directory, stopping before the filesystem root, until some ancestor holds
// shared/data/scifact/corpus.jsonl.
std::filesystem::path find_scifact(int argc, char** argv) {
  if (argc > 1) return argv[1];
  for (auto dir = std::filesystem::current_path(); dir != dir.root_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "shared/data/scifact/corpus.jsonl")) return dir / "shared/data/scifact";
  }
  die("SciFact data not found; pass its directory");
}

// Reads one JSON document per non-empty line. A malformed line makes nlohmann::json::parse throw,
// which ends the run.
std::vector<nlohmann::json> read_jsonl(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// Each corpus document becomes "title, blank line, text". Every content token, repeats included,
// goes into the vocabulary, so generated words follow the corpus's token frequencies. Generated
// bodies then fill the list up to kNodes.
std::vector<std::string> make_bodies(const std::vector<nlohmann::json>& corpus) {
  std::vector<std::string> bodies;
  std::vector<std::string> vocabulary;
  for (const auto& doc : corpus) {
    std::string body = doc.value("title", "") + "\n\n" + doc.value("text", "");
    for (const std::string& token : query::content_tokens(body)) vocabulary.push_back(token);
    bodies.push_back(std::move(body));
  }
  // The fixed seed gives the same generated bodies, and so the same database, on every run.
  std::mt19937 rng(7);
  while (bodies.size() < kNodes) {
    std::string body;
    // This yields 40 to 199 words per generated body.
    const size_t words = 40 + rng() % 160;
    for (size_t i = 0; i < words; ++i) body += vocabulary[rng() % vocabulary.size()] + " ";
    bodies.push_back(std::move(body));
  }
  return bodies;
}

// Nodes and edges share one batch. Nodes left over after the node loop go out together with the
// first edges, and the final partial batch is flushed after the edge loop.
void populate(Engine& engine, const std::vector<std::string>& bodies) {
  std::vector<PreparedWrite> batch;
  for (size_t i = 0; i < bodies.size(); ++i) {
    NodeWrite node;
    node.kind = "paper";
    node.body = bodies[i];
    node.logical_id = "d" + std::to_string(i);
    node.source_id = "bench";
    batch.push_back(std::move(node));
    if (batch.size() == kBatch) {
      if (!engine.write(batch)) die("write failed");
      batch.clear();
    }
  }
  std::mt19937 rng(11);
  for (size_t i = 0; i < kEdges; ++i) {
    EdgeWrite edge;
    edge.kind = "cites";
    edge.from = "d" + std::to_string(rng() % kNodes);
    edge.to = "d" + std::to_string(rng() % kNodes);
    edge.source_id = "bench";
    // Confidence ranges from 0.50 to 0.99 in steps of 0.01.
    edge.confidence = 0.5 + (rng() % 50) / 100.0;
    batch.push_back(std::move(edge));
    if (batch.size() == kBatch) {
      if (!engine.write(batch)) die("edge write failed");
      batch.clear();
    }
  }
  if (!batch.empty() && !engine.write(batch)) die("write failed");
}

struct Stats {
  double p50_ms = 0, p99_ms = 0;
};

// The samples are in seconds and the results in milliseconds. This needs at least one sample. With
// 300 samples, p50 is the sorted element at index 150 and p99 the one at index 297; the min keeps
// p99 in range for small counts.
Stats stats_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2] * 1e3, samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e3};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The rank-form statement of a text-only search, read as the search reads it (the first
// 100 rows), on the benchmark's own connection.
size_t bare_statement(sql::Connection& conn, const std::string& fts_query, int64_t instant) {
  // The LEFT JOIN keeps index rows that have no canonical node, because every cn condition also
  // accepts NULL. Matched nodes must be unsuperseded, active and valid at ?2. The "rank MATCH
  // 'bm25()'" clause makes FTS5 order by bm25.
  auto stmt = conn.prepare_cached(
      "SELECT search_index.body, search_index.kind, search_index.write_cursor, bm25(search_index), cn.logical_id, "
      "cn.source_id FROM search_index LEFT JOIN canonical_nodes cn ON cn.write_cursor = search_index.write_cursor "
      "WHERE search_index MATCH ?1 AND cn.superseded_at IS NULL AND (cn.state = 'active' OR cn.state IS NULL) AND "
      "(cn.valid_from IS NULL OR cn.valid_from <= ?2) AND (cn.valid_until IS NULL OR cn.valid_until > ?2) "
      "AND rank MATCH 'bm25()' ORDER BY rank");
  // ?1 binds the compiled FTS5 query and ?2 the instant used for the validity checks.
  if (!stmt || !stmt->bind_all(fts_query, instant)) die("bare statement failed");
  size_t rows = 0;
  // Reading stops at 100 rows, or at the first step that returns an error or no row. Errors are
  // not reported here.
  while (rows < 100) {
    auto row = stmt->step();
    if (!row || !*row) break;
    (void)stmt->column_text(0);
    ++rows;
  }
  return rows;
}

}  // namespace

// The database is built first and the text-only comparison runs next. The graph-arm and expansion
// timings come last, on the same engine.
int main(int argc, char** argv) {
  const auto scifact = find_scifact(argc, argv);
  const std::filesystem::path work =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "korvane-search-bench";
  // The work directory is removed first, so each run starts from a new database file.
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  const std::string path = (work / "search.db").string();

  const auto corpus = read_jsonl(scifact / "corpus.jsonl");
  const auto queries_json = read_jsonl(scifact / "queries.jsonl");
  std::vector<std::string> queries;
  for (const auto& q : queries_json) queries.push_back(q.value("text", ""));

  // With no embedder, no vectors are written, and the measured text path does without them.
  auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
  if (!opened) die("open failed: " + describe_open_error(opened.error()));
  Engine& engine = *opened->engine;
  auto start = Clock::now();
  populate(engine, make_bodies(corpus));
  std::printf("populated %zu nodes and %zu edges in %.1f s\n", kNodes, kEdges, seconds_since(start));

  // The bare connection is opened only after populate has returned, on the same file the engine
  // writes.
  auto bare = open_managed_connection(path);
  if (!bare) die("bare connection failed");

  // Warm both paths once over every query.
  for (const std::string& q : queries) {
    (void)engine.search_text_only_view_with_limit(q, {}, 10);
    (void)bare_statement(*bare, query::compile_text_query(q), read_query_clock());
  }
  std::vector<double> engine_s, bare_s;
  // The two paths alternate query by query over three rounds, so both see the same machine
  // conditions. The bare timing also includes compile_text_query and read_query_clock.
  for (int round = 0; round < 3; ++round) {
    for (const std::string& q : queries) {
      auto t0 = Clock::now();
      auto found = engine.search_text_only_view_with_limit(q, {}, 10);
      engine_s.push_back(seconds_since(t0));
      // Failure is checked after the elapsed time has been recorded, so a failed search still ends
      // the run.
      if (!found) die("search failed");
      t0 = Clock::now();
      (void)bare_statement(*bare, query::compile_text_query(q), read_query_clock());
      bare_s.push_back(seconds_since(t0));
    }
  }
  const Stats e = stats_of(engine_s), b = stats_of(bare_s);
  std::printf("text-only search, %zu queries x3, limit 10:\n", queries.size());
  std::printf("  engine   p50 %.3f ms  p99 %.3f ms\n", e.p50_ms, e.p99_ms);
  std::printf("  bare     p50 %.3f ms  p99 %.3f ms\n", b.p50_ms, b.p99_ms);
  // The first ratio compares engine and bare medians. The second is the engine's spread between
  // its p99 and p50.
  std::printf("  ratio engine/bare p50 %.2fx (target <= 1.3x); engine p99/p50 %.2fx (target <= 3x)\n",
              e.p50_ms / b.p50_ms, e.p99_ms / e.p50_ms);

  std::vector<double> graph_s, expand_s;
  // Only every third query is timed here, so the indices run 0, 3, 6 and so on.
  for (size_t i = 0; i < queries.size(); i += 3) {
    HybridSearchRequest request;
    request.query = queries[i];
    request.use_graph_arm = true;
    auto t0 = Clock::now();
    if (!engine.search_reranked_view_with_limit(request)) die("graph search failed");
    graph_s.push_back(seconds_since(t0));
    t0 = Clock::now();
    // The output labels the argument 2 as the expansion depth.
    if (!engine.search_expand_with_limit(queries[i], nullptr, 2, 10)) die("search_expand failed");
    expand_s.push_back(seconds_since(t0));
  }
  const Stats g = stats_of(graph_s), x = stats_of(expand_s);
  std::printf("graph arm (hybrid search, use_graph_arm), %zu queries: p50 %.3f ms  p99 %.3f ms\n", graph_s.size(),
              g.p50_ms, g.p99_ms);
  std::printf("search_expand depth 2, %zu queries:             p50 %.3f ms  p99 %.3f ms\n", expand_s.size(),
              x.p50_ms, x.p99_ms);
  // The engine is closed before the work directory and its database are removed.
  engine.close();
  std::filesystem::remove_all(work);
  return 0;
}
