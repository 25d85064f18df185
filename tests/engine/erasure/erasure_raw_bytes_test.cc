// The proof of an erasure on raw bytes: distinctive tokens written into node bodies, edge
// bodies, logical ids, attribute projections and property full-text, and the vectors the
// projection runtime stored for those rows, are absent from the database file and its -wal
// after the erasure completes, whatever the file's history before its first erasure.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <unordered_set>

#include "engine/store/connection_setup.h"
#include "engine/projection/projection_registry.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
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

}  // namespace
}  // namespace korvane::testing
