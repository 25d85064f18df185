// An erasure leaves the four full-text tables in secure-delete mode, sound by FTS5's own
// check and without a byte or a term of the erased text, whether it deleted row by row
// (a few rows) or rebuilt the index (many rows); the kept text, restored versions
// included, is still found, and a later erasure, small or large, still takes its text
// with it.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/erasure/fulltext_erasure.h"
#include "engine/store/connection_setup.h"
#include "support/engine_fixture.h"
#include "support/erasure_fixture.h"

namespace korvane::testing {
namespace {

constexpr const char* kTables[] = {"search_index", "search_index_v2", "search_index_edges", "property_search_index"};

// The rows of a first erasure and of a later one.
class FulltextErasureTest : public EngineTest, public ::testing::WithParamInterface<std::pair<int, int>> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    declare_text_projection_and_note_vectors(*engine, "tag");
  }

  // A random lowercase token that no stemmer changes.
  std::string token() {
    std::string t = "q";
    for (int i = 0; i < 11; ++i) t.push_back(static_cast<char>('a' + rng_() % 26));
    return t + "x";
  }

  NodeWrite node(const std::string& id, const std::string& source, std::vector<std::string>& tokens) {
    const std::string body = token(), tag = token();
    tokens.insert(tokens.end(), {body, tag});
    return make_node("note", R"({"text":"common words )" + body + R"(","tag":")" + tag + R"("})", id, source);
  }

  // `n` nodes of `source`: every third a newer version of a kept id, the rest new ids; an
  // edge with a body for every fourth; one node deleted and made active again.
  void write_source(const std::string& source, int n, std::vector<std::string>& tokens) {
    std::vector<PreparedWrite> items;
    for (int i = 0; i < n; ++i) {
      items.push_back(node(i % 3 == 0 ? "k" + std::to_string(i / 3) : source + std::to_string(i), source, tokens));
      if (i % 4 == 0) {
        tokens.push_back(token());
        EdgeWrite e = make_edge(source + std::to_string(i), "k0", "edge " + tokens.back());
        e.source_id = source;
        items.push_back(e);
      }
    }
    ASSERT_TRUE(write(items).has_value());
    ASSERT_TRUE(engine->transition(source + "1", LifecycleState::Deleted, std::nullopt).has_value());
    ASSERT_TRUE(engine->transition(source + "1", LifecycleState::Active, std::nullopt).has_value());
  }

  void expect_gone(const std::vector<std::string>& tokens) {
    for (const std::string& file : {engine->path(), engine->path() + "-wal"}) {
      std::error_code ec;
      if (!std::filesystem::exists(file, ec)) continue;
      const std::string bytes = read_file(file);
      for (const std::string& t : tokens) {
        // Index pages keep a term after the prefix it shares with the term before it.
        EXPECT_EQ(bytes.find(t.substr(t.size() - 8)), std::string::npos) << t << " in " << file;
      }
    }
  }

  void expect_sound_and_secure() {
    auto conn = open_managed_connection(engine->path());
    ASSERT_TRUE(conn.has_value());
    for (const char* table : kTables) {
      const std::string name(table);
      EXPECT_EQ(conn->query_int64("SELECT v FROM " + name + "_config WHERE k = 'secure-delete'")->value_or(-1), 1)
          << name;
      EXPECT_TRUE(conn->execute("INSERT INTO " + name + "(" + name + ") VALUES('integrity-check')").has_value())
          << name << ": " << conn->last_error(0).message;
    }
  }

  // No index holds a term of `tokens`, whatever page it is on: the tables' own term lists
  // (read through temporary vocabulary tables) are asked.
  void expect_no_term(const std::vector<std::string>& tokens) {
    auto conn = open_managed_connection(engine->path());
    ASSERT_TRUE(conn.has_value());
    for (const char* table : kTables) {
      const std::string name(table);
      ASSERT_TRUE(conn->execute("CREATE VIRTUAL TABLE temp.terms_" + name + " USING fts5vocab(main, " + name +
                                ", 'row')")
                      .has_value())
          << name << ": " << conn->last_error(0).message;
      auto stmt = conn->prepare("SELECT term FROM temp.terms_" + name);
      ASSERT_TRUE(stmt.has_value());
      std::set<std::string> terms;
      while (*stmt->step()) terms.insert(std::string(stmt->column_text(0)));
      if (name == "search_index_v2") {
        EXPECT_FALSE(terms.empty()) << "the kept nodes' terms are listed";
      }
      for (const std::string& t : tokens) EXPECT_FALSE(terms.contains(t)) << t << " is a term of " << name;
    }
  }

  // Every kept token is found by a full-text match in the node or the attribute index.
  void expect_found(const std::vector<std::string>& tokens) {
    for (const std::string& t : tokens) {
      const int64_t hits =
          count("SELECT (SELECT COUNT(*) FROM search_index_v2 WHERE search_index_v2 MATCH '" + t +
                "') + (SELECT COUNT(*) FROM property_search_index WHERE property_search_index MATCH '" + t + "')");
      EXPECT_GT(hits, 0) << t;
    }
  }

  std::mt19937_64 rng_{20261214};
};

TEST_P(FulltextErasureTest, TheErasedTextLeavesEveryPageWhicheverWayTheIndexTakesIt) {
  const auto [rows, later_rows] = GetParam();
  std::vector<std::string> kept, erased, later;
  std::vector<PreparedWrite> keep;
  for (int i = 0; i < 40; ++i) keep.push_back(node("k" + std::to_string(i), "keep", kept));
  ASSERT_TRUE(write(keep).has_value());
  write_source("s", rows, erased);
  write_source("t", later_rows, later);

  auto report = engine->erase_source("s");
  ASSERT_TRUE(report.has_value()) << report.error().code_name();
  EXPECT_EQ(report->nodes_excised, static_cast<uint64_t>(rows));
  expect_sound_and_secure();
  expect_gone(erased);
  expect_no_term(erased);
  expect_found(kept);  // restored versions of k0... included

  // The mode is on again for the next erasure.
  ASSERT_TRUE(engine->erase_source("t").has_value());
  expect_sound_and_secure();
  expect_gone(later);
  expect_no_term(later);
  expect_found(kept);
  engine->close();
  expect_gone(erased);
  expect_gone(later);
}

constexpr int kFew = static_cast<int>(kFulltextMergeThreshold) / 4;
constexpr int kMany = static_cast<int>(kFulltextMergeThreshold) * 6;

INSTANTIATE_TEST_SUITE_P(RowByRowAndRebuilt, FulltextErasureTest,
                         ::testing::Values(std::pair{kFew, 5}, std::pair{kMany, 5}, std::pair{kMany, kMany}));

}  // namespace
}  // namespace korvane::testing
