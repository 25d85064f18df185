// The proof of an erasure on raw bytes: distinctive tokens written into node bodies, edge
// bodies, logical ids, attribute projections and property full-text, and the vectors the
// projection runtime stored for those rows, are absent from the database file and its -wal
// after the erasure completes, whatever the file's history before its first erasure.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "engine/store/connection_setup.h"
#include "engine/projection/projection_registry.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "platform/digest/sha256.h"
#include "support/engine_fixture.h"
#include "support/erasure_fixture.h"
#include "support/fake_embedder.h"

namespace korvane::testing {
namespace {

constexpr uint32_t kDimension = 64;

// Every 8-byte window of a file, so that thousands of needles are looked up at once.
class FileWindows {
 public:
  explicit FileWindows(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    bytes_ = read_file(path);
    windows_.reserve(bytes_.size());
    for (size_t i = 0; i + 8 <= bytes_.size(); ++i) windows_.insert(window(bytes_.data() + i));
  }
  // True when `needle` (at least 8 bytes) occurs in the file.
  bool holds(std::string_view needle) const {
    return windows_.contains(window(needle.data())) && bytes_.find(needle) != std::string::npos;
  }

 private:
  static uint64_t window(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  std::string bytes_;
  std::unordered_set<uint64_t> windows_;
};

class RawBytesTest : public EngineTest {
 protected:
  void SetUp() override {
    reopen(CustomEmbedderChoice{std::make_shared<FakeEmbedder>(kDimension)});
    declare_text_projection_and_note_vectors(*engine, "tag");
    ASSERT_TRUE(engine->enable_telemetry(telemetry_path()).has_value());
  }

  std::string telemetry_path() const { return dir.file("telemetry.jsonl"); }

  // Hybrid searches whose hits (and so the telemetry's stable ids) include the rows.
  void search_everything() {
    for (int page = 0; page < 3; ++page) {
      HybridSearchRequest request;
      request.query = page == 0 ? "common words" : page == 1 ? "edge" : "tag common";
      request.limit = kMaxSearchLimit;
      auto result = engine->search_reranked_view_with_limit(request);
      ASSERT_TRUE(result.has_value()) << result.error().code_name();
      ASSERT_FALSE(result->results.empty());
    }
  }

  // A random lowercase token that no stemmer changes. Full-text pages store a term after
  // the prefix it shares with the term before it, so the tests look for the first and the
  // last 8 bytes of each token on their own.
  std::string token() {
    std::string t = "q";
    for (int i = 0; i < 11; ++i) t.push_back(static_cast<char>('a' + rng_() % 26));
    return t + "x";
  }

  // Writes `n` nodes of `source` (each with a token in its body, its tag and its logical
  // id) and one edge with a token in its body, lets the runtime embed them all, and
  // returns the tokens and the vectors' bytes.
  void write_source(const std::string& source, int n, std::vector<std::string>& tokens,
                    std::vector<std::string>& vectors) {
    std::vector<PreparedWrite> items;
    for (int i = 0; i < n; ++i) {
      const std::string body_token = token(), tag_token = token(), id_token = token();
      tokens.insert(tokens.end(), {body_token, tag_token, id_token});
      items.push_back(make_node("note", R"({"text":"common words )" + body_token + R"(","tag":")" + tag_token + R"("})",
                                id_token, source));
    }
    const std::string edge_token = token();
    tokens.push_back(edge_token);
    EdgeWrite e = make_edge(source + "-a", source + "-b", "edge " + edge_token);
    e.source_id = source;
    items.push_back(e);
    ASSERT_TRUE(write(items).has_value());
    // The projection runtime embeds the rows with the fake embedder.
    ASSERT_TRUE(engine->drain(30'000).has_value());
    auto conn = open_managed_connection(engine->path());
    ASSERT_TRUE(conn.has_value());
    auto stmt = conn->prepare(
        "SELECT v.embedding FROM vector_default v WHERE v.rowid IN (SELECT write_cursor FROM canonical_nodes WHERE "
        "source_id = ?1 UNION SELECT write_cursor FROM canonical_edges WHERE source_id = ?1)");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_text(1, source).has_value());
    size_t embedded = 0;
    while (*stmt->step()) {
      std::vector<uint8_t> bytes = stmt->column_blob(0);
      vectors.emplace_back(bytes.begin(), bytes.end());
      ++embedded;
    }
    ASSERT_EQ(embedded, static_cast<size_t>(n) + 1);  // every node and the edge
  }

  void expect_gone(const std::vector<std::string>& tokens, const std::vector<std::string>& vectors) {
    for (const std::string& file : {engine->path(), engine->path() + "-wal", telemetry_path()}) {
      FileWindows bytes(file);
      for (const std::string& t : tokens) {
        EXPECT_FALSE(bytes.holds(t)) << t << " in " << file;
        EXPECT_FALSE(bytes.holds(std::string_view(t).substr(t.size() - 8))) << t << " (tail) in " << file;
      }
      for (const std::string& v : vectors) {
        for (std::string_view piece : vector_pieces(v)) EXPECT_FALSE(bytes.holds(piece)) << "vector bytes in " << file;
      }
    }
    auto conn = open_managed_connection(engine->path());
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(conn->query_text("PRAGMA integrity_check")->value_or(""), "ok");
  }

  // A vector's bytes may be split across overflow pages, so it is looked for in pieces.
  static std::vector<std::string_view> vector_pieces(std::string_view v) {
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at + 16 <= v.size(); at += 16) pieces.push_back(v.substr(at, 16));
    return pieces;
  }

  // The check finds what is there: the kept rows' tokens and vectors are readable.
  size_t readable(const std::vector<std::string>& needles, bool in_pieces = false) {
    FileWindows db(engine->path()), wal(engine->path() + "-wal");
    FileWindows telemetry(telemetry_path());
    size_t found = 0;
    for (const std::string& n : needles) {
      bool any = false;
      for (std::string_view piece : in_pieces ? vector_pieces(n) : std::vector<std::string_view>{n}) {
        any = any || db.holds(piece) || wal.holds(piece) || telemetry.holds(piece);
      }
      found += any ? 1 : 0;
    }
    return found;
  }

  std::mt19937_64 rng_{20261213};
};

TEST_F(RawBytesTest, EraseSourceLeavesNoTokenAndNoVectorInTheFiles) {
  std::vector<std::string> erased_tokens, erased_vectors, kept_tokens, kept_vectors;
  write_source("keep", 40, kept_tokens, kept_vectors);
  write_source("s", 400, erased_tokens, erased_vectors);  // enough to span many index pages
  write_source("keep2", 40, kept_tokens, kept_vectors);
  search_everything();
  size_t erased_ids_in_telemetry = 0;
  {
    FileWindows telemetry(telemetry_path());
    for (const std::string& t : erased_tokens) erased_ids_in_telemetry += telemetry.holds(t) ? 1 : 0;
  }
  ASSERT_GT(erased_ids_in_telemetry, 0u);  // the searches did report erased rows

  auto report = engine->erase_source("s");
  ASSERT_TRUE(report.has_value()) << report.error().code_name();
  EXPECT_EQ(report->nodes_excised, 400u);
  EXPECT_NE(read_file(telemetry_path()).find("\"[erased]\""), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'erasure_pending_redaction'"),
            0);
  expect_gone(erased_tokens, erased_vectors);
  EXPECT_EQ(readable(kept_tokens), kept_tokens.size());
  EXPECT_EQ(readable(kept_vectors, /*in_pieces=*/true), kept_vectors.size());
  engine->close();
  expect_gone(erased_tokens, erased_vectors);
}

// Every version of a node keeps its full-text rows; erasing the source takes the text of
// all of them out of the index pages.
TEST_F(RawBytesTest, EveryVersionLeavesNoTokenInTheFiles) {
  std::vector<std::string> tokens, kept_tokens, kept_vectors;
  write_source("keep", 20, kept_tokens, kept_vectors);
  for (int version = 0; version < 3; ++version) {
    tokens.push_back(token());
    ASSERT_TRUE(write({make_node("note", R"({"text":"version )" + tokens.back() + R"("})", "id", "s")}).has_value());
  }
  ASSERT_TRUE(engine->drain(30'000).has_value());
  ASSERT_TRUE(engine->erase_source("s").has_value());
  expect_gone(tokens, {});
  EXPECT_EQ(readable(kept_tokens), kept_tokens.size());
}

TEST_F(RawBytesTest, PurgeLeavesNoTokenInTheFiles) {
  std::vector<std::string> tokens, vectors, kept_tokens, kept_vectors;
  write_source("keep", 20, kept_tokens, kept_vectors);
  write_source("s", 1, tokens, vectors);
  search_everything();
  const std::string logical_id = tokens[2];
  ASSERT_TRUE(engine->transition(logical_id, LifecycleState::Deleted, std::string("bye")).has_value());
  ASSERT_TRUE(engine->purge(logical_id).has_value());
  tokens.pop_back();  // the edge does not touch the purged node
  vectors.pop_back();
  expect_gone(tokens, vectors);
  EXPECT_EQ(readable(kept_tokens), kept_tokens.size());
}

TEST_F(RawBytesTest, AReaderSnapshotDelaysTheTruncationUntilTheNextCompletion) {
  std::vector<std::string> tokens, vectors, kept_tokens, kept_vectors;
  write_source("keep", 20, kept_tokens, kept_vectors);
  write_source("s", 50, tokens, vectors);
  search_everything();
  auto reader = open_managed_connection(engine->path());
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT COUNT(*) FROM canonical_nodes;").has_value());

  auto incomplete = engine->erase_source("s");
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().get<ErasureIncomplete>()->stage, "wal_checkpoint");
  EXPECT_GT(readable(tokens), 0u);  // the pinned log still holds the erased pages

  ASSERT_TRUE(reader->execute_batch("COMMIT").has_value());
  ASSERT_TRUE(engine->erase_source("nobody").has_value());
  expect_gone(tokens, vectors);
}

// As programs run: a writer and two searching threads keep going while small sources are
// erased one after another. The engine's own readers never make an erasure incomplete,
// and once the engine is closed no file holds an erased token or vector.
TEST_F(RawBytesTest, ErasuresBesideAWriterAndSearchersAllCompleteAndLeaveNothing) {
  std::vector<std::string> kept_tokens, kept_vectors, tokens, vectors;
  write_source("keep", 20, kept_tokens, kept_vectors);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> writes{0}, searches{0}, failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // kind "memo" owes no vector, so drain still finds the runtime idle
    for (int i = 0; !stop.load(); ++i) {
      auto done = write({make_node("memo", R"({"text":"common words of a memo )" + std::to_string(i) + R"("})",
                                   std::nullopt, "memos")});
      (done ? writes : failures).fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      HybridSearchRequest request;
      request.query = "common words";
      request.limit = kMaxSearchLimit;
      while (!stop.load()) (engine->search_reranked_view_with_limit(request) ? searches : failures).fetch_add(1);
    });
  }
  int completed = 0;
  for (int round = 0; round < 20; ++round) {
    const std::string source = "s" + std::to_string(round);
    write_source(source, 3, tokens, vectors);
    auto report = engine->erase_source(source);
    if (!report) {
      const auto* incomplete = report.error().get<ErasureIncomplete>();
      ADD_FAILURE() << "round " << round << ": " << report.error().code_name() << " "
                    << (incomplete != nullptr ? incomplete->stage + ": " + incomplete->detail : "");
      continue;
    }
    EXPECT_EQ(report->nodes_excised, 3u);
    ++completed;
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(completed, 20);
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(writes.load(), 0u);
  EXPECT_GT(searches.load(), 0u);
  engine->close();
  expect_gone(tokens, vectors);
  EXPECT_EQ(readable(kept_tokens), kept_tokens.size());
}

// What happened to the rows of a file before its first erasure. A full-text table keeps
// a deleted row's terms in its index pages until they are merged away; a history whose
// deletes all sit in one segment gives a merge nothing to do.
enum class History {
  NodeSupersededInItsBatch,       // one segment holds the row and its delete
  NodeSupersededLater,            // a segment per batch
  NodeSupersededByAnotherSource,  // the erased version was superseded by a kept one
  EdgesSuperseded,                // by logical id and by endpoints, in their batch
  Transitions,                    // attribute rows deleted and written again
  ManySegments,                   // supersessions over enough batches to merge segments
  AfterAnEarlierErasure,          // the tables are already in secure-delete mode
};

class RawBytesHistoryTest : public RawBytesTest, public ::testing::WithParamInterface<History> {
 protected:
  // A node of `source` whose body and tag each carry a new token and one token that every
  // version of the id under that source shares (all added to `tokens`).
  NodeWrite tagged(const std::string& logical_id, const std::string& source, std::vector<std::string>& tokens) {
    auto [shared, first] = shared_.try_emplace(logical_id + "/" + source, "");
    if (first) {
      shared->second = token();
      tokens.push_back(shared->second);
    }
    const std::string body_token = token(), tag_token = token();
    tokens.insert(tokens.end(), {body_token, tag_token});
    const std::string words = shared->second + " ";
    return make_node("note",
                     R"({"text":"common words )" + words + body_token + R"(","tag":")" + words + tag_token + R"("})",
                     logical_id, source);
  }
  std::map<std::string, std::string> shared_;

  EdgeWrite edge(const std::string& from, std::optional<std::string> logical_id, std::vector<std::string>& tokens) {
    tokens.push_back(token());
    EdgeWrite e = make_edge(from, "b", "edge " + tokens.back(), std::move(logical_id));
    e.source_id = "s";
    return e;
  }

  // Writes the history; the erased tokens go to `erased`, the kept ones to `kept`.
  void write_history(History history, std::vector<std::string>& erased, std::vector<std::string>& kept) {
    // The first batch of the file makes the first segment of each index.
    const bool first_batch = history == History::NodeSupersededInItsBatch || history == History::EdgesSuperseded;
    if (!first_batch) {
      ASSERT_TRUE(write({tagged("k", "keep", kept)}).has_value());
    }
    switch (history) {
      case History::NodeSupersededInItsBatch:
        ASSERT_TRUE(write({tagged("a", "s", erased), tagged("a", "s", erased), tagged("k", "keep", kept)}));
        break;
      case History::NodeSupersededLater:
        for (int version = 0; version < 2; ++version) ASSERT_TRUE(write({tagged("a", "s", erased)}));
        break;
      case History::NodeSupersededByAnotherSource: {
        std::vector<std::string> superseded_kept;  // the newer version stays, with its text
        ASSERT_TRUE(write({tagged("a", "s", erased), tagged("a", "keep", superseded_kept)}));
        kept.insert(kept.end(), superseded_kept.begin(), superseded_kept.end());
        break;
      }
      case History::EdgesSuperseded:
        ASSERT_TRUE(write({edge("x", "e", erased), edge("x", "e", erased), edge("y", std::nullopt, erased),
                           edge("y", std::nullopt, erased), tagged("a", "s", erased), tagged("a", "s", erased),
                           tagged("k", "keep", kept)}));
        break;
      case History::Transitions:
        ASSERT_TRUE(write({tagged("a", "s", erased)}));
        for (LifecycleState to : {LifecycleState::Deleted, LifecycleState::Active, LifecycleState::Deleted}) {
          ASSERT_TRUE(engine->transition("a", to, std::nullopt));
        }
        break;
      case History::ManySegments:
        for (int batch = 0; batch < 12; ++batch) {
          ASSERT_TRUE(write({tagged("a" + std::to_string(batch % 3), "s", erased), tagged("k", "keep", kept)}));
        }
        kept.erase(kept.begin() + 1, kept.end() - 2);  // the shared token and the current version's
        break;
      case History::AfterAnEarlierErasure:
        ASSERT_TRUE(engine->erase_source("nobody"));
        ASSERT_TRUE(write({tagged("a", "s", erased), tagged("a", "s", erased)}));
        break;
    }
    ASSERT_TRUE(engine->drain(30'000).has_value());
  }
};

std::string history_name(const ::testing::TestParamInfo<History>& param) {
  constexpr std::array<const char*, 7> kNames = {"NodeSupersededInItsBatch",      "NodeSupersededLater",
                                                 "NodeSupersededByAnotherSource", "EdgesSuperseded",
                                                 "Transitions",                   "ManySegments",
                                                 "AfterAnEarlierErasure"};
  return kNames[static_cast<size_t>(param.param)];
}

TEST_P(RawBytesHistoryTest, TheFirstErasureLeavesNoTokenWhateverTheHistory) {
  std::vector<std::string> erased, kept;
  write_history(GetParam(), erased, kept);
  search_everything();
  ASSERT_TRUE(engine->erase_source("s").has_value());
  expect_gone(erased, {});
  EXPECT_EQ(readable(kept), kept.size());
  engine->close();
  expect_gone(erased, {});
}

INSTANTIATE_TEST_SUITE_P(Histories, RawBytesHistoryTest,
                         ::testing::Values(History::NodeSupersededInItsBatch, History::NodeSupersededLater,
                                           History::NodeSupersededByAnotherSource, History::EdgesSuperseded,
                                           History::Transitions, History::ManySegments,
                                           History::AfterAnEarlierErasure),
                         history_name);

// Rounds of writes, erasures and purges over a few logical ids, as a file lives: rows move
// between pages as the b-trees grow and shrink, and an erasure must reach every copy a move
// left behind. Each seed is one random history: write batches from four sources over six
// logical ids (nodes with bodies of three sizes, the largest on overflow pages, some with a
// logical id of their own or none; edges by logical id and by endpoints, with and without a
// body), transitions, searches that put the rows' stable ids in the telemetry, erasures by
// source, purges, and a reopen now and then. After every erasure or purge returns, and after
// every close, no file in the database's folder holds an erased row's word, its content id
// or its vector's bytes; the live rows' words are all still found.
//
// A few seeds run by default. More by hand, for example 200 seeds from 1000:
//   KORVANE_RAW_BYTES_SEEDS=1000:200 build/bin/erasure_raw_bytes_test --gtest_filter='Seeds/*'
std::vector<uint64_t> raw_bytes_seeds() { return seeds_from_env("KORVANE_RAW_BYTES_SEEDS", 5, 4); }

class RawBytesRoundsTest : public RawBytesTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  static constexpr std::array<const char*, 4> kSources = {"s0", "s1", "s2", "s3"};

  struct Row {
    std::string word;  // in the body (a node's text and tag, an edge's body); empty for a bodiless edge
    std::string source;
    std::optional<std::string> logical_id;
    bool edge = false;
    std::string from, to;
    std::string content_id;  // the sha256 hex of the body, for rows without a logical id
    uint64_t cursor = 0;
    std::string vector;  // the stored vector's bytes, once read
    bool erased = false;
  };

  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool chance(int percent) { return pick(100) < static_cast<size_t>(percent); }

  std::string filler(size_t bytes) {
    static constexpr std::array<const char*, 8> kWords = {"alpha", "beta", "gamma", "delta",
                                                          "river", "stone", "cloud", "ember"};
    std::string out;
    while (out.size() < bytes) out.append(kWords[pick(kWords.size())]).append(" ");
    return out;
  }

  // A body of one of three sizes; the largest spills over overflow pages, with the word
  // again at its end.
  std::string text_of(const std::string& word) {
    const int size = static_cast<int>(pick(10));
    if (size < 6) return word + " " + filler(20 + pick(60));
    if (size < 9) return word + " " + filler(900 + pick(1200));
    return word + " " + filler(6000 + pick(6000)) + word;
  }

  PreparedWrite random_item(Row& row) {
    row.source = kSources[pick(kSources.size())];
    row.word = token();
    if (chance(75)) {
      const size_t id = pick(10);
      if (id < 7) row.logical_id = "L" + std::to_string(pick(6));
      if (id == 7) row.logical_id = row.word;
      nlohmann::json body = {{"text", text_of(row.word)}};
      if (chance(40)) body["tag"] = row.word + " tagged";
      NodeWrite node = make_node("note", body.dump(), row.logical_id, row.source);
      if (!row.logical_id) row.content_id = digest::sha256_hex(node.body);
      return node;
    }
    row.edge = true;
    row.from = "L" + std::to_string(pick(6));
    row.to = "L" + std::to_string(pick(6));
    if (chance(50)) row.logical_id = "E" + std::to_string(pick(3));
    std::optional<std::string> body;
    if (chance(85)) {
      body = "edge " + text_of(row.word);
    } else {
      row.word.clear();
    }
    EdgeWrite edge = make_edge(row.from, row.to, body, row.logical_id);
    edge.source_id = row.source;
    if (!row.logical_id) row.content_id = digest::sha256_hex(body.value_or(""));
    return edge;
  }

  void write_batch() {
    std::vector<PreparedWrite> items;
    const size_t first = rows_.size();
    for (size_t n = 1 + pick(4); n > 0; --n) items.push_back(random_item(rows_.emplace_back()));
    auto receipt = write(items);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().code_name();
    ASSERT_EQ(receipt->row_cursors.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) rows_[first + i].cursor = receipt->row_cursors[i];
  }

  // Embeds what is pending and notes the vectors of rows that have one now. Drains in short
  // slices: a drain that misses the runtime's last notification waits out its whole time-out.
  void note_vectors() {
    bool drained = false;
    for (int slice = 0; slice < 30 && !drained; ++slice) drained = engine->drain(2'000).has_value();
    ASSERT_TRUE(drained);
    auto conn = open_managed_connection(engine->path());
    ASSERT_TRUE(conn.has_value());
    auto stmt = conn->prepare("SELECT embedding FROM vector_default WHERE rowid = ?1");
    ASSERT_TRUE(stmt.has_value());
    for (Row& row : rows_) {
      if (row.erased || !row.vector.empty()) continue;
      ASSERT_TRUE(stmt->reset().has_value());
      ASSERT_TRUE(stmt->bind_int64(1, static_cast<int64_t>(row.cursor)).has_value());
      if (*stmt->step()) {
        std::vector<uint8_t> bytes = stmt->column_blob(0);
        row.vector.assign(bytes.begin(), bytes.end());
      }
    }
  }

  // Searches for live rows' words, so that their stable ids reach the telemetry.
  void search_live_words() {
    std::vector<std::string> words;
    for (const Row& row : rows_) {
      if (!row.erased && !row.word.empty()) words.push_back(row.word);
    }
    for (int query = 0; query < 3 && !words.empty(); ++query) {
      HybridSearchRequest request;
      for (int w = 0; w < 8; ++w) request.query += words[pick(words.size())] + " ";
      request.limit = kMaxSearchLimit;
      auto result = engine->search_reranked_view_with_limit(request);
      ASSERT_TRUE(result.has_value()) << result.error().code_name();
    }
  }

  void erase_a_source() {
    const std::string victim = kSources[pick(kSources.size())];
    auto report = engine->erase_source(victim);
    ASSERT_TRUE(report.has_value()) << report.error().code_name();
    for (Row& row : rows_) row.erased = row.erased || row.source == victim;
    expect_no_erased_bytes("after erase_source(" + victim + ")");
  }

  void purge_a_logical_id() {
    const std::string id = "L" + std::to_string(pick(6));
    (void)engine->transition(id, LifecycleState::Deleted, std::nullopt);  // refused when nothing is current
    const std::string versions = "SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = '" + id + "'";
    const int64_t before = count(versions);
    // A purge deletes only when a current version is "deleted"; otherwise it is refused or
    // finds nothing to purge.
    if (!engine->purge(id).has_value() || before == 0 || count(versions) != 0) return;
    for (Row& row : rows_) {
      const bool purged = row.edge ? row.from == id || row.to == id : row.logical_id == id;
      row.erased = row.erased || purged;
    }
    expect_no_erased_bytes("after purge(" + id + ")");
  }

  void transition_a_logical_id() {
    const LifecycleState to = chance(50) ? LifecycleState::Deleted : LifecycleState::Active;
    (void)engine->transition("L" + std::to_string(pick(6)), to, std::nullopt);  // illegal moves are refused
  }

  void reopen_with_telemetry() {
    engine->close();
    expect_no_erased_bytes("after close");
    reopen(CustomEmbedderChoice{std::make_shared<FakeEmbedder>(kDimension)});
    ASSERT_TRUE(engine->enable_telemetry(telemetry_path()).has_value());
  }

  // Every file in the database's folder: the database, its -wal and -shm, the lock file,
  // the telemetry file and anything else the engine left there.
  std::vector<std::pair<std::string, FileWindows>> folder_files() {
    std::vector<std::pair<std::string, FileWindows>> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.is_regular_file()) files.emplace_back(entry.path().filename().string(), FileWindows(entry.path().string()));
    }
    return files;
  }

  void expect_no_erased_bytes(const std::string& when) {
    const auto files = folder_files();
    size_t leaks = 0;
    for (const Row& row : rows_) {
      if (!row.erased) continue;
      std::vector<std::string_view> needles;
      if (!row.word.empty()) needles.insert(needles.end(), {row.word, std::string_view(row.word).substr(row.word.size() - 8)});
      if (!row.content_id.empty()) needles.push_back(row.content_id);
      for (std::string_view piece : vector_pieces(row.vector)) needles.push_back(piece);
      for (const auto& [name, bytes] : files) {
        for (std::string_view needle : needles) {
          if (!bytes.holds(needle)) continue;
          ++leaks;
          ADD_FAILURE() << "erased row " << row.cursor << " (" << (row.word.empty() ? "bodiless edge" : row.word)
                        << ", source " << row.source << ") has bytes in " << name << " " << when;
          break;
        }
      }
    }
    ASSERT_EQ(leaks, 0u) << "seed " << GetParam();
  }

  // The scan sees what is there: every live row's word is found.
  void expect_live_words_found() {
    const auto files = folder_files();
    for (const Row& row : rows_) {
      if (row.erased || row.word.empty()) continue;
      bool found = false;
      for (const auto& [name, bytes] : files) found = found || bytes.holds(row.word);
      EXPECT_TRUE(found) << "live row " << row.cursor << " (" << row.word << ") not found";
    }
  }

  std::vector<Row> rows_;
};

TEST_P(RawBytesRoundsTest, NoErasedRowLeavesAByteInAnyFileAfterRoundsOfErasures) {
  rng_.seed(GetParam());
  for (int round = 0; round < 8; ++round) {
    for (int batch = 0; batch < 15; ++batch) {
      ASSERT_NO_FATAL_FAILURE(write_batch());
      if (chance(8)) transition_a_logical_id();
    }
    ASSERT_NO_FATAL_FAILURE(note_vectors());
    ASSERT_NO_FATAL_FAILURE(search_live_words());
    ASSERT_NO_FATAL_FAILURE(erase_a_source());
    if (chance(30)) {
      ASSERT_NO_FATAL_FAILURE(purge_a_logical_id());
    }
    if (chance(25)) {
      ASSERT_NO_FATAL_FAILURE(reopen_with_telemetry());
    }
  }
  expect_live_words_found();
  engine->close();
  expect_no_erased_bytes("after the last close");
  auto conn = open_managed_connection(dir.file("mem.db"));
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->query_text("PRAGMA integrity_check")->value_or(""), "ok");
}

INSTANTIATE_TEST_SUITE_P(Seeds, RawBytesRoundsTest, ::testing::ValuesIn(raw_bytes_seeds()));

}  // namespace
}  // namespace korvane::testing
