// The hand-written peers of the SciFact latency benchmark (scifact_latency.py), run in a
// process of their own: the documents and their stored vectors are copied out of a closed
// engine database into a plain FTS5 table and a vec0 table, then each query runs
//  - as a bare FTS5 query: "... MATCH ?1 ORDER BY rank LIMIT 10" with the bodies read;
//  - as an FTS5 + sqlite-vec hybrid: the best 100 rows by rank and the 100 nearest vectors
//    (exact float distance), reciprocal-rank fusion (k = 60) in this program, the bodies
//    of the fused top 10 read.
// The query vectors come with the queries (embedded beforehand): neither peer embeds.
// The FTS5 expression is the engine's own compilation of the query text, so both match
// the same rows. It serves requests on its standard input, one query at a time, so that the
// caller runs it side by side with the engine, and answers with the time and the ranked
// document ids. Also writes WORK_DIR/documents.jsonl (id, body, vector) for the LanceDB
// peer.
// Run: bench_scifact_peer ENGINE_DB QUERIES_JSONL WORK_DIR (then requests on stdin)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/store/connection_setup.h"
#include "engine/store/sqlite_vec_extension.h"
#include "query/text_query.h"
#include "search/bench_support.h"

using namespace korvane;
using bench::check;
using bench::die;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kLimit = 10;
constexpr int64_t kDepth = 100;
constexpr double kRrfK = 60.0;

struct Query {
  std::string qid;
  std::string fts;
  std::vector<uint8_t> vector;  // float32 bytes
};

std::vector<Query> read_queries(const std::string& path) {
  std::ifstream in(path);
  std::vector<Query> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);
    Query q{j.at("qid").get<std::string>(), query::compile_text_query(j.at("text").get<std::string>()), {}};
    for (float x : j.at("vector").get<std::vector<float>>()) {
      uint8_t bytes[sizeof x];
      std::memcpy(bytes, &x, sizeof x);
      q.vector.insert(q.vector.end(), bytes, bytes + sizeof x);
    }
    out.push_back(std::move(q));
  }
  return out;
}

// Copies the current paper nodes and their vectors into the peer's tables; returns the
// document id of each peer rowid.
std::vector<std::string> build_peer(const std::string& engine_db, sql::Connection& peer) {
  auto source = check(open_managed_connection(engine_db), "open engine database");
  auto docs = check(source.prepare(
                        "SELECT n.logical_id, n.body, v.embedding FROM canonical_nodes n JOIN vector_default v "
                        "ON v.rowid = n.write_cursor WHERE n.superseded_at IS NULL ORDER BY n.write_cursor"),
                    "read documents");
  check(peer.execute_batch(
            "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize = 'porter unicode61 remove_diacritics 2');"
            "CREATE VIRTUAL TABLE vecs USING vec0(embedding float[384]);"),
        "create peer tables");
  auto tx = check(sql::Transaction::begin(peer, "BEGIN IMMEDIATE"), "begin");
  std::vector<std::string> ids;
  while (check(docs.step(), "step documents")) {
    const auto rowid = static_cast<int64_t>(ids.size() + 1);
    ids.push_back(docs.column_text(0));
    check(peer.execute("INSERT INTO docs(rowid, body) VALUES(?1, ?2)", rowid, docs.column_text(1)), "insert doc");
    check(peer.execute("INSERT INTO vecs(rowid, embedding) VALUES(?1, ?2)", rowid, docs.column_blob(2)),
          "insert vector");
  }
  check(tx.commit(), "commit");
  return ids;
}

// The documents with their vectors as JSON lines, for peers outside this program.
void export_documents(sql::Connection& peer, const std::vector<std::string>& ids, const std::string& path) {
  auto stmt = check(peer.prepare("SELECT d.rowid, d.body, vec_to_json(v.embedding) FROM docs d JOIN vecs v "
                                 "ON v.rowid = d.rowid ORDER BY d.rowid"),
                    "export");
  std::ofstream out(path);
  while (check(stmt.step(), "step export")) {
    nlohmann::json line = {{"id", ids.at(static_cast<size_t>(stmt.column_int64(0) - 1))},
                           {"body", stmt.column_text(1)},
                           {"vector", nlohmann::json::parse(stmt.column_text(2))}};
    out << line.dump() << "\n";
  }
}

std::vector<int64_t> fts_rowids(sql::Connection& peer, const Query& q, int64_t limit) {
  auto stmt = check(peer.prepare_cached("SELECT rowid FROM docs WHERE docs MATCH ?1 ORDER BY rank LIMIT ?2"), "fts");
  check(stmt.bind_all(q.fts, limit), "bind fts");
  std::vector<int64_t> out;
  while (check(stmt.step(), "step fts")) out.push_back(stmt.column_int64(0));
  return out;
}

std::vector<int64_t> nearest_rowids(sql::Connection& peer, const Query& q) {
  auto stmt = check(peer.prepare_cached("SELECT rowid FROM vecs WHERE embedding MATCH ?1 AND k = ?2"), "knn");
  check(stmt.bind_all(q.vector, kDepth), "bind knn");
  std::vector<int64_t> out;
  while (check(stmt.step(), "step knn")) out.push_back(stmt.column_int64(0));
  return out;
}

// The bodies of the given rows, read one by one as a program would to show them.
size_t read_bodies(sql::Connection& peer, const std::vector<int64_t>& rowids) {
  auto stmt = check(peer.prepare_cached("SELECT body FROM docs WHERE rowid = ?1"), "body");
  size_t bytes = 0;
  for (int64_t rowid : rowids) {
    check(stmt.reset(), "reset");
    check(stmt.bind_all(rowid), "bind body");
    if (check(stmt.step(), "step body")) bytes += stmt.column_text(0).size();
  }
  return bytes;
}

std::vector<int64_t> fts_query(sql::Connection& peer, const Query& q) {
  auto top = fts_rowids(peer, q, kLimit);
  (void)read_bodies(peer, top);
  return top;
}

std::vector<int64_t> hybrid_query(sql::Connection& peer, const Query& q) {
  std::unordered_map<int64_t, double> scores;
  std::vector<int64_t> order;
  for (const auto& list : {fts_rowids(peer, q, kDepth), nearest_rowids(peer, q)}) {
    for (size_t i = 0; i < list.size(); ++i) {
      auto [it, added] = scores.try_emplace(list[i], 0.0);
      if (added) order.push_back(list[i]);
      it->second += 1.0 / (kRrfK + static_cast<double>(i) + 1.0);
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return scores[a] > scores[b]; });
  if (order.size() > static_cast<size_t>(kLimit)) order.resize(kLimit);
  (void)read_bodies(peer, order);
  return order;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: bench_scifact_peer ENGINE_DB QUERIES_JSONL WORK_DIR");
  if (auto ok = register_sqlite_vec_extension(); !ok) die(ok.error());
  const auto queries = read_queries(argv[2]);
  std::filesystem::create_directories(argv[3]);
  const std::string peer_path = (std::filesystem::path(argv[3]) / "peer.db").string();
  std::filesystem::remove(peer_path);
  auto peer = check(open_managed_connection(peer_path), "open peer database");
  const auto ids = build_peer(argv[1], peer);
  export_documents(peer, ids, (std::filesystem::path(argv[3]) / "documents.jsonl").string());
  for (const auto& q : queries) {  // warm both
    (void)fts_query(peer, q);
    (void)hybrid_query(peer, q);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  // One request per line, "fts5 N" or "hybrid N" (N: the query's index); one answer per
  // line: the time in ms, then the ranked document ids.
  for (std::string line; std::getline(std::cin, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) break;
    const std::string kind = line.substr(0, space);
    const auto& q = queries.at(std::stoul(line.substr(space + 1)));
    const auto t0 = Clock::now();
    const auto ranked = kind == "hybrid" ? hybrid_query(peer, q) : fts_query(peer, q);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::string answer = std::to_string(ms);
    for (int64_t rowid : ranked) answer += " " + ids.at(static_cast<size_t>(rowid - 1));
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
  return 0;
}
