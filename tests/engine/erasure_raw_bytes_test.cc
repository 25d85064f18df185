// The proof of an erasure on raw bytes: distinctive tokens written into node bodies, edge
// bodies, logical ids, attribute projections and property full-text, and distinctive
// vectors, are absent from the database file and its -wal after the erasure completes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <unordered_set>

#include "engine/connection_setup.h"
#include "engine/projection_registry.h"
#include "engine/vector_bytes.h"
#include "engine/vector_table.h"
#include "support/engine_fixture.h"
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
    const std::string bytes = read_file(path);
    windows_.reserve(bytes.size());
    for (size_t i = 0; i + 8 <= bytes.size(); ++i) windows_.insert(window(bytes.data() + i));
  }
  // True when the first 8 bytes of `needle` occur in the file.
  bool holds(std::string_view needle) const { return windows_.contains(window(needle.data())); }

 private:
  static uint64_t window(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  std::unordered_set<uint64_t> windows_;
};

class RawBytesTest : public EngineTest {
 protected:
  void SetUp() override {
    reopen(CustomEmbedderChoice{std::make_shared<FakeEmbedder>(kDimension)});
    StoredProjection tag;
    tag.roles = {ProjectionRole::Filterable, ProjectionRole::Searchable};
    tag.fts_declared = true;
    ASSERT_TRUE(engine->with_writer<void>([&](sql::Connection& conn) -> Result<void> {
      if (!persist_projection_row(conn, "tag", tag)) return fail(ErrorCode::StorageError);
      return {};
    }));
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
  // id, and a stored vector) and one edge with a token in its body; returns the tokens and
  // the vectors' bytes.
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
    EdgeWrite e = make_edge("a", "b", "edge " + edge_token);
    e.source_id = source;
    items.push_back(e);
    auto receipt = write(items);
    ASSERT_TRUE(receipt.has_value());
    ASSERT_TRUE(engine->with_writer<void>([&](sql::Connection& conn) -> Result<void> {
      for (int i = 0; i < n; ++i) {
        std::vector<float> v(kDimension);
        for (float& x : v) x = static_cast<float>(rng_() % 1'000'000) / 7919.0f + 0.125f;
        std::vector<uint8_t> bytes = encode_vector_bytes(v);
        vectors.emplace_back(bytes.begin(), bytes.end());
        const int64_t cursor = static_cast<int64_t>(receipt->row_cursors[static_cast<size_t>(i)]);
        VectorRowInsert row{cursor, bytes, bytes, "note", "note", 0};
        if (!insert_vector_row_if_absent(conn, row)) return fail(ErrorCode::StorageError);
        if (!conn.execute("INSERT INTO _korvane_vector_rows(kind, write_cursor) VALUES('note', ?1)", cursor)) {
          return fail(ErrorCode::StorageError);
        }
      }
      return {};
    }));
  }

  void expect_gone(const std::vector<std::string>& tokens, const std::vector<std::string>& vectors) {
    for (const std::string& file : {engine->path(), engine->path() + "-wal"}) {
      FileWindows bytes(file);
      for (const std::string& t : tokens) {
        EXPECT_FALSE(bytes.holds(t)) << t << " in " << file;
        EXPECT_FALSE(bytes.holds(std::string_view(t).substr(t.size() - 8))) << t << " (tail) in " << file;
      }
      for (const std::string& v : vectors) {
        EXPECT_FALSE(bytes.holds(v)) << "vector bytes in " << file;
        EXPECT_FALSE(bytes.holds(std::string_view(v).substr(v.size() - 8))) << "vector bytes in " << file;
      }
    }
    auto conn = open_managed_connection(engine->path());
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(conn->query_text("PRAGMA integrity_check")->value_or(""), "ok");
  }

  // The check finds what is there: the kept rows' tokens and vectors are readable.
  size_t readable(const std::vector<std::string>& needles) {
    FileWindows db(engine->path()), wal(engine->path() + "-wal");
    size_t found = 0;
    for (const std::string& n : needles) found += db.holds(n) || wal.holds(n) ? 1 : 0;
    return found;
  }

  std::mt19937_64 rng_{20261213};
};

TEST_F(RawBytesTest, EraseSourceLeavesNoTokenAndNoVectorInTheFiles) {
  std::vector<std::string> erased_tokens, erased_vectors, kept_tokens, kept_vectors;
  write_source("keep", 40, kept_tokens, kept_vectors);
  write_source("s", 400, erased_tokens, erased_vectors);  // enough to span many index pages
  write_source("keep2", 40, kept_tokens, kept_vectors);

  auto report = engine->erase_source("s");
  ASSERT_TRUE(report.has_value()) << report.error().code_name();
  EXPECT_EQ(report->nodes_excised, 400u);
  expect_gone(erased_tokens, erased_vectors);
  EXPECT_EQ(readable(kept_tokens), kept_tokens.size());
  EXPECT_EQ(readable(kept_vectors), kept_vectors.size());
  engine->close();
  expect_gone(erased_tokens, erased_vectors);
}

TEST_F(RawBytesTest, PurgeLeavesNoTokenInTheFiles) {
  std::vector<std::string> tokens, vectors, kept_tokens, kept_vectors;
  write_source("keep", 20, kept_tokens, kept_vectors);
  write_source("s", 1, tokens, vectors);
  const std::string logical_id = tokens[2];
  ASSERT_TRUE(engine->transition(logical_id, LifecycleState::Deleted, std::string("bye")).has_value());
  ASSERT_TRUE(engine->purge(logical_id).has_value());
  tokens.pop_back();  // the edge a -> b does not touch the purged node
  expect_gone(tokens, vectors);
  EXPECT_EQ(readable(kept_tokens), kept_tokens.size());
}

TEST_F(RawBytesTest, AReaderSnapshotDelaysTheTruncationUntilTheNextCompletion) {
  std::vector<std::string> tokens, vectors, kept_tokens, kept_vectors;
  write_source("keep", 20, kept_tokens, kept_vectors);
  write_source("s", 50, tokens, vectors);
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

}  // namespace
}  // namespace korvane::testing
