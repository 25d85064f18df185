// A query of more distinct words than a search ranks with: every entry point ranks with
// the most selective of them, so its cost does not grow with the length of the query.
#include "engine/search/selective_query.h"

#include <gtest/gtest.h>

#include "engine/search/search_expansion.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "engine/store/connection_setup.h"
#include "query/text_query.h"
#include "support/engine_fixture.h"
#include "support/erasure_fixture.h"

namespace korvane::testing {
namespace {

// Joins stem+from up to stem+(to-1) with single spaces, e.g. ("com", 0, 3) gives "com0 com1 com2";
// an empty range gives "".
std::string numbered(const std::string& stem, int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += (out.empty() ? "" : " ") + stem + std::to_string(i);
  return out;
}

std::vector<std::string> phrases(const std::string& words) { return query::text_query_phrases(words); }

// "t": 5 rows holding com0..com49, 1 row holding rar0..rar19; zer0..zer9 match nothing.
class SelectiveExpression : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_managed_connection(":memory:");
    ASSERT_TRUE(opened.has_value());
    conn.emplace(std::move(*opened));
    ASSERT_TRUE(conn->execute_batch("CREATE VIRTUAL TABLE t USING fts5(body)"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(conn->execute("INSERT INTO t(body) VALUES(?1)", numbered("com", 0, 50)));
    ASSERT_TRUE(conn->execute("INSERT INTO t(body) VALUES(?1)", numbered("rar", 0, 20)));
  }
  // Asks for the match expression of the phrases of `words`, weighed against the given tables on
  // this connection.
  std::string expression(const std::string& words, std::vector<std::string_view> tables) {
    return selective_match_expression(*conn, phrases(words), tables);
  }
  std::optional<sql::Connection> conn;
};

// The query holds 80 phrases: 10 zer, 50 com and 20 rar.
TEST_F(SelectiveExpression, KeepsTheRarestPhrasesInQueryOrder) {
  const std::string query = numbered("zer", 0, 10) + " " + numbered("com", 0, 50) + " " + numbered("rar", 0, 20);
  // Sixty-four phrases in query order: the 20 rar, each in one row, and the first 44 com, each in
  // five rows; the zer phrases, which match no row, are not in it.
  const std::string rarest = query::compile_text_query(numbered("com", 0, 44) + " " + numbered("rar", 0, 20));
  EXPECT_EQ(expression(query, {"t"}), rarest);
  EXPECT_EQ(expression(query, {"missing", "t"}), rarest) << "a table that cannot be read is left out";
  // With no readable table the first 64 phrases stay: 10 zer, 50 com and rar0..rar3.
  EXPECT_EQ(expression(query, {"missing"}), query::compile_text_query(numbered("zer", 0, 10) + " " +
                                                                      numbered("com", 0, 50) + " " + numbered("rar", 0, 4)))
      << "without counts the first phrases stay";
  // The 20 rar phrases come after 1024 zer phrases, so the 64 kept are zer0..zer63.
  EXPECT_EQ(expression(numbered("zer", 0, 1024) + " " + numbered("rar", 0, 20), {"t"}),
            query::compile_text_query(numbered("zer", 0, 64)))
      << "phrases past the first 1024 are not weighed";
  // 10 zer and 54 com make exactly 64 phrases, so nothing is dropped.
  const std::string short_query = numbered("zer", 0, 10) + " " + numbered("com", 0, 54);
  EXPECT_EQ(expression(short_query, {"t"}), query::compile_text_query(short_query)) << "64 phrases stay as they are";
}

// 20 notes hold the common words, one note the rare ones; a query of both ranks with the
// 64 rare words only, in every entry point.
class LongQuery : public EngineTest {
 protected:
  // Twenty notes, c0..c19, share the titles common0..common9; one note, "rare", holds
  // rare0..rare63.
  void SetUp() override {
    EngineTest::SetUp();
    declare_text_projection_and_note_vectors(*engine, "title");
    std::vector<PreparedWrite> batch;
    for (int i = 0; i < 20; ++i) {
      batch.push_back(make_node("note", R"({"title":")" + numbered("common", 0, 10) + R"("})", "c" + std::to_string(i)));
    }
    batch.push_back(make_node("note", R"({"title":")" + numbered("rare", 0, 64) + R"("})", "rare"));
    ASSERT_TRUE(write(std::move(batch)));
  }
  // 74 distinct words: each common word is in 20 notes and each rare word in one, so the 64 most
  // selective are exactly the rare words.
  const std::string query = numbered("common", 0, 10) + " " + numbered("rare", 0, 64);
};

TEST_F(LongQuery, EveryEntryPointRanksWithTheMostSelectiveWords) {
  // Records a failed search and returns no ids for it, so a failure also shows as a mismatch
  // against `rare_only`.
  auto ids = [](const Result<SearchResult>& result) {
    EXPECT_TRUE(result.has_value());
    std::vector<std::string> out;
    if (result) {
      for (const SearchHit& hit : result->results) out.push_back(hit.id);
    }
    return out;
  };
  const std::vector<std::string> rare_only = {"rare"};
  HybridSearchRequest request;
  request.query = query;
  request.limit = 100;
  EXPECT_EQ(ids(engine->search_reranked_view_with_limit(request)), rare_only) << "hybrid";
  // The same request runs again with the graph arm and explain on, so those paths also see the
  // long query.
  request.use_graph_arm = true;
  request.explain = true;
  EXPECT_EQ(ids(engine->search_reranked_view_with_limit(request)), rare_only) << "hybrid, graph arm, explain";
  EXPECT_EQ(ids(engine->search_text_only_view_with_limit(query, ReadView{}, 100)), rare_only) << "text only";
  EXPECT_EQ(ids(engine->search_projected_text_with_limit(query, "title", nullptr, ReadView{}, 100)), rare_only)
      << "projected text";
  // Search-and-expand reports its hits in `search_hits`, so it is checked apart from the other
  // entry points.
  auto expanded = engine->search_expand_with_limit(query, nullptr, 1, 100);
  ASSERT_TRUE(expanded.has_value());
  ASSERT_EQ(expanded->search_hits.size(), 1u) << "search and expand";
  EXPECT_EQ(expanded->search_hits[0].id, "rare");
}

}  // namespace
}  // namespace korvane::testing
