// 100,000 random queries through the text-only search: random bytes, FTS5 operators and
// column filters, unbalanced quotes, control characters, ill-formed UTF-8 and 100 KB
// strings. Every one gives a result or a typed refusal of the query, never a storage
// failure.
#include <gtest/gtest.h>

#include <random>

#include "engine/search/search_hit.h"
#include "platform/text/utf8.h"
#include "support/engine_fixture.h"

namespace korvane {
namespace {

using korvane::testing::make_edge;
using korvane::testing::make_node;

std::string random_query(std::mt19937_64& rng) {
  static const std::vector<std::string> kPieces = {
      "\"", "\"\"", "NEAR(", "NEAR/3", ")", "(", "*", "^", ":", "AND", "OR", "NOT", "body:", "kind:",
      "{body kind}:", "-", "+", "'", "\\", " ", "\t", "\n", "\x01", "\x7f", "\xFF", "\xC3", "\xE2\x80",
      "\xF0\x9F\x98\x80", "Σ", "東", "the", "apple", "node-7", "x", "%", "*)", "rank", "bm25(", "MATCH"};
  std::string query;
  const int mode = static_cast<int>(rng() % 4);
  const size_t length = rng() % 24;
  for (size_t i = 0; i < length; ++i) {
    if (mode == 0) {
      query.push_back(static_cast<char>(rng() % 256));
    } else {
      query += kPieces[rng() % kPieces.size()];
    }
  }
  // Half the queries are made well-formed (ill-formed bytes replaced, NULs dropped) so
  // they reach FTS5; the others test the refusals too.
  if (mode >= 2) {
    query = text::sanitize_utf8(query);
    std::erase(query, '\0');
  }
  return query;
}

class SearchFuzz : public korvane::testing::EngineTest {};

TEST_F(SearchFuzz, RandomQueriesGiveAResultOrATypedRefusal) {
  ASSERT_TRUE(write({make_node("note", "apple node cpu usage", "a"), make_node("note", "NEAR not and or quote \"x\""),
                     make_node("todo", "東京 Σίσυφος", "t"), make_edge("a", "t", std::string("apple link"))}));
  std::mt19937_64 rng(4242);
  size_t answered = 0;
  for (int i = 0; i < 100'000; ++i) {
    std::string query = random_query(rng);
    if (i % 10'000 == 0) query = std::string(100 * 1024, 'q') + "\" NEAR( apple";
    auto outcome = engine->search_text_only_view_with_limit(query, {}, 1 + i % 100);
    if (outcome) {
      ++answered;
      continue;
    }
    // Only the query itself may be refused (blank, NUL, ill-formed UTF-8).
    ASSERT_EQ(outcome.error().code(), ErrorCode::WriteValidationError) << "query #" << i << ": " << query;
  }
  EXPECT_GT(answered, 50'000u);
}

}  // namespace
}  // namespace korvane
