// The lexical arms' pruned heads against ranking every match, on seeded corpora: bodies of
// Zipf-distributed words, some repeated in a body, a few bodies long, with copies (one body stored under
// several cursors), ties (the same words in another order score the same), superseded,
// inactive and windowed rows, rows of the full-text table without a canonical row, rowids
// that are not in the write cursors' order (some below zero), edges, and queries that mix
// rare, common and absent words, single words, and phrases of two words (stop words
// joined by a hyphen, which a query of nothing else keeps as one phrase). Each query runs through the node and edge arms with
// pruning and without, for several head sizes, filters and views: the hits (bodies, ids,
// BM25 scores to the last bit, order) must be the same.
#include "engine/search/pruned_lexical_head.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/search/lexical_arms.h"
#include "engine/search/phrase_scoring.h"
#include "engine/search/search_filter.h"
#include "query/text_query.h"
#include "support/derived_rows_fixture.h"

namespace korvane {
namespace {

using testing::DerivedRowsTest;
using testing::kFilterable;

constexpr int64_t kNow = 1'000'000;

class PrunedHeadTest : public DerivedRowsTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void TearDown() override {
    set_lexical_pruning(true);
    set_lexical_pruning_row_limit(std::nullopt);
  }

  // Words such as "bakomi": none is a stop word, and no two share a stem.
  static std::vector<std::string> vocabulary(size_t size) {
    static const char* const kSyllables[] = {"ba", "ko", "mi", "tu", "re", "sa", "li", "no", "pe", "du", "ga", "fi"};
    std::vector<std::string> words;
    for (size_t i = 0; words.size() < size; ++i) {
      std::string word = "w";
      for (size_t n = i + 1; n > 0; n /= 12) word += kSyllables[n % 12];
      words.push_back(word + "x");
    }
    return words;
  }

  // `nodes` nodes and `edges` edges of bodies drawn from the vocabulary by a Zipf law.
  void build(uint32_t seed, int64_t nodes, int64_t edges) {
    std::mt19937 rng(seed);
    words_ = vocabulary(400);
    std::vector<double> weights;
    for (size_t i = 0; i < words_.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
    auto fresh_body = [&] {
      std::string body;
      // Now and then a body of more than 127 words, whose length takes two bytes.
      const int length = rng() % 40 == 0 ? 128 + static_cast<int>(rng() % 200) : 2 + static_cast<int>(rng() % 20);
      for (int w = 0; w < length; ++w) {
        body += (w ? " " : "") + words_[zipf(rng)];
        if (rng() % 12 == 0) body += rng() % 2 ? " of the" : " the of";
      }
      return body;
    };
    std::vector<std::string> bodies;
    auto next_body = [&] {
      const uint32_t roll = rng() % 10;
      if (!bodies.empty() && roll < 2) return bodies[rng() % bodies.size()];  // a copy
      if (!bodies.empty() && roll == 2) {                                     // a tie: the same words reordered
        std::string base = bodies[rng() % bodies.size()];
        std::vector<std::string> parts;
        for (size_t at = 0; at <= base.size();) {
          const size_t end = std::min(base.find(' ', at), base.size());
          parts.push_back(base.substr(at, end - at));
          at = end + 1;
        }
        std::shuffle(parts.begin(), parts.end(), rng);
        std::string body;
        for (const std::string& part : parts) body += (body.empty() ? "" : " ") + part;
        return body;
      }
      return fresh_body();
    };
    declare("topic", {kFilterable});
    exec("BEGIN");
    for (int64_t c = 1; c <= nodes; ++c) {
      const std::string body = next_body();
      bodies.push_back(body);
      static const char* const kKinds[] = {"note", "note", "todo", "doc"};
      const std::string kind = kKinds[rng() % 4];
      const uint32_t shape = rng() % 20;
      const std::string state = shape == 0 ? "deleted" : shape == 1 ? "pending" : "active";
      std::optional<int64_t> superseded_at;
      if (shape == 2) superseded_at = c + 1;
      std::optional<int64_t> valid_from, valid_until;
      if (shape == 3) valid_until = kNow - 10;
      if (shape == 4) valid_from = kNow + 10;
      if (shape == 5) {
        valid_from = kNow - 100;
        valid_until = kNow + 100;
      }
      if (shape != 6) {  // shape 6: a full-text row without its canonical row
        auto done = conn().execute(
            "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, logical_id, state, superseded_at, "
            "valid_from, valid_until) VALUES(?1, ?2, ?3, 'test', ?4, ?5, ?6, ?7, ?8)",
            c, kind, body,
            rng() % 4 == 0 ? std::optional<std::string>() : std::optional<std::string>("n" + std::to_string(c)),
            state, superseded_at, valid_from, valid_until);
        ASSERT_TRUE(done.has_value()) << done.error().message;
      }
      // Rowids other than the write cursors, in another order, a few below zero.
      const int64_t rowid = c % 50 == 0 ? -c : (nodes - c) * 3 + 1;
      auto indexed = conn().execute(
          "INSERT INTO search_index(rowid, body, kind, write_cursor) VALUES(?1, ?2, ?3, ?4)", rowid, body, kind, c);
      ASSERT_TRUE(indexed.has_value()) << indexed.error().message;
      if (rng() % 2 == 0) {
        auto tagged = conn().execute(
            "INSERT INTO canonical_attributes(write_cursor, attr_name, attr_value) VALUES(?1, 'topic', ?2)", c,
            std::string(rng() % 3 == 0 ? "rare" : "common"));
        ASSERT_TRUE(tagged.has_value()) << tagged.error().message;
      }
    }
    for (int64_t e = 0; e < edges; ++e) {
      const int64_t c = nodes + 1 + e;
      const std::string body = next_body();
      const uint32_t shape = rng() % 10;
      auto done = conn().execute(
          "INSERT INTO canonical_edges(write_cursor, kind, from_id, to_id, source_id, logical_id, superseded_at, body, "
          "t_invalid) VALUES(?1, 'cites', 'n1', ?2, 'test', ?3, ?4, ?5, ?6)",
          c, "n" + std::to_string(e), "e" + std::to_string(e),
          shape == 0 ? std::optional<int64_t>(c) : std::optional<int64_t>(),
          body, shape == 1 ? std::optional<int64_t>(kNow - 5) : std::optional<int64_t>());
      ASSERT_TRUE(done.has_value()) << done.error().message;
      auto indexed =
          conn().execute("INSERT INTO search_index_edges(body, kind, write_cursor) VALUES(?1, 'cites', ?2)", body, c);
      ASSERT_TRUE(indexed.has_value()) << indexed.error().message;
    }
    exec("COMMIT");
  }

  // A query of 2 to 6 words: one or two of the rarer half, the rest of the commonest
  // twenty, now and then a word no row holds.
  std::string query(std::mt19937& rng) const {
    if (rng() % 12 == 0) return rng() % 2 ? "of-the" : "the-of the";
    std::string text = words_[20 + rng() % 380];
    if (rng() % 2) text += " " + words_[100 + rng() % 300];
    const int common = static_cast<int>(rng() % 4);
    for (int i = 0; i < common; ++i) text += " " + words_[rng() % 20];
    if (rng() % 8 == 0) text += " zzzunheard";
    return text;
  }

  std::vector<std::string> words_;
};

struct View {
  const char* name;
  int64_t instant;
  bool out_of_window;
};

TEST_P(PrunedHeadTest, HeadsEqualRankingEveryMatch) {
  const View views[] = {{"now", kNow, false}, {"before the windows", kNow - 1000, false}, {"any time", 0, true}};
  SearchFilter by_kind;
  by_kind.kind = "note";
  SearchFilter by_attribute;
  by_attribute.attributes = {{"topic", "common"}};
  const SearchFilter* filters[] = {nullptr, &by_kind, &by_attribute};
  const uint64_t head_sizes[] = {1, 7, 100};

  const uint32_t seed = GetParam();
  build(seed, 3000, 400);
  std::mt19937 rng(seed * 7919);
  // Each arm of the query, in each view, filter and head size, ranking every match and
  // pruned: the number of arms compared.
  const auto compare = [&](const std::string& text) {
    int arms_compared = 0;
    const std::vector<std::string> phrases = query::text_query_phrases(text);
    const std::string expression = query::join_query_phrases(phrases);
    for (const View& view : views) {
      const LexicalInput input{expression, view.instant, view.out_of_window, phrases};
      for (const SearchFilter* filter : filters) {
        HitAcceptor nodes_accept, edges_accept;
        if (filter != nullptr) {
          nodes_accept = [this, filter](const SearchHit& hit) {
            return text_hit_passes_filter(conn(), hit.write_cursor, hit.kind, filter);
          };
          edges_accept = [this, filter](const SearchHit& hit) {
            return edge_fts_hit_passes_filter(conn(), hit.write_cursor, hit.kind, filter);
          };
        }
        for (uint64_t bodies : head_sizes) {
          SCOPED_TRACE(text + " / " + view.name + " / filter " + (filter ? "yes" : "no") + " / head " +
                       std::to_string(bodies));
          set_lexical_pruning(false);
          auto every_node = node_lexical_arm(conn(), input, LexicalReach{bodies, std::nullopt}, nodes_accept);
          auto every_edge = edge_lexical_arm(conn(), input, bodies, edges_accept);
          set_lexical_pruning(true);
          auto pruned_node = node_lexical_arm(conn(), input, LexicalReach{bodies, std::nullopt}, nodes_accept);
          auto pruned_edge = edge_lexical_arm(conn(), input, bodies, edges_accept);
          EXPECT_TRUE(every_node && pruned_node && every_edge && pruned_edge);
          if (!every_node || !pruned_node || !every_edge || !pruned_edge) return arms_compared;
          EXPECT_EQ(*pruned_node, *every_node);
          EXPECT_EQ(*pruned_edge, *every_edge);
          if (*pruned_node != *every_node || *pruned_edge != *every_edge) return arms_compared;
          arms_compared += 2;
        }
      }
    }
    return arms_compared;
  };

  const LexicalPruningCounts before = lexical_pruning_counts();
  int arms_compared = 0;
  for (int q = 0; q < 30 && !HasFailure(); ++q) arms_compared += compare(query(rng));
  // Every head was found by pruning (the comparison is not of the fallback), and most
  // matching rows were never scored.
  const LexicalPruningCounts after = lexical_pruning_counts();
  const uint64_t pruned = after.pruned - before.pruned, not_pruned = after.not_pruned - before.not_pruned;
  const uint64_t read = after.phrase_rows - before.phrase_rows, scored = after.rows_scored - before.rows_scored;
  std::printf("%d arms compared, %llu heads pruned, %llu not; %llu phrase rows read, %llu rows scored\n",
              arms_compared, static_cast<unsigned long long>(pruned), static_cast<unsigned long long>(not_pruned),
              static_cast<unsigned long long>(read), static_cast<unsigned long long>(scored));
  EXPECT_EQ(pruned, static_cast<uint64_t>(arms_compared));
  EXPECT_EQ(not_pruned, 0u);
  EXPECT_LT(scored * 2, read);

  // Queries whose phrases hold more rows than the limit rank every match; the others are
  // still pruned.
  set_lexical_pruning_row_limit(400);
  const LexicalPruningCounts limited = lexical_pruning_counts();
  for (int q = 0; q < 10 && !HasFailure(); ++q) compare(query(rng));
  const LexicalPruningCounts limited_after = lexical_pruning_counts();
  EXPECT_GT(limited_after.pruned, limited.pruned);
  EXPECT_GT(limited_after.not_pruned, limited.not_pruned);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PrunedHeadTest, ::testing::Values(1u, 2u, 3u));

// A size record that cannot be read, or a matching row that has none, is damage to the
// full-text table: the pruned head ends with it, as ranking every match does, never with a
// head that leaves the row out.
class DamagedSizesTest : public DerivedRowsTest {
 protected:
  void TearDown() override { set_lexical_pruning(true); }
};

TEST_F(DamagedSizesTest, EndTheSearchLikeRankingEveryMatch) {
  exec("BEGIN");
  for (int64_t c = 1; c <= 40; ++c) {
    const std::string body = c % 2 ? "alpha beta gamma" : "beta delta";
    insert_node(c, "note", body);
    auto indexed = conn().execute("INSERT INTO search_index(rowid, body, kind, write_cursor) VALUES(?1, ?2, 'note', ?1)",
                                  c, body);
    ASSERT_TRUE(indexed.has_value()) << indexed.error().message;
  }
  exec("COMMIT");
  const std::vector<std::string> phrases = query::text_query_phrases("alpha delta");
  const std::string expression = query::join_query_phrases(phrases);
  const LexicalInput input{expression, kNow, true, phrases};
  for (const char* damage : {"UPDATE search_index_docsize SET sz = x'8180' WHERE id = 7",
                             "DELETE FROM search_index_docsize WHERE id = 8"}) {
    SCOPED_TRACE(damage);
    exec("SAVEPOINT damage");
    exec(damage);
    for (bool pruning : {true, false}) {
      set_lexical_pruning(pruning);
      auto head = node_lexical_arm(conn(), input, LexicalReach{50, std::nullopt}, {});
      ASSERT_FALSE(head.has_value()) << (pruning ? "pruned" : "every match") << " gave " << head->size() << " hits";
      EXPECT_EQ(head.error().code & 0xff, SQLITE_CORRUPT) << head.error().message;
    }
    exec("ROLLBACK TO damage; RELEASE damage");
  }
}

// A row's words from its size record: one SQLite varint per column, FTS5 keeping each
// one's low 31 bits; a record of too few or too many bytes is refused.
TEST(FtsRowWords, SumsTheColumnsVarints) {
  struct Case {
    std::vector<unsigned char> record;
    int columns;
    std::optional<int64_t> words;
  };
  const Case cases[] = {
      {{0x05, 0x00, 0x00}, 3, 5},
      {{0x81, 0x00, 0x00, 0x02}, 3, 130},  // 128 in two bytes, then 0 and 2
      {{0x7f}, 1, 127},
      {{0x83, 0xff, 0x7f}, 1, 65535},
      {{0x8f, 0xff, 0xff, 0xff, 0x7f}, 1, 0x7fffffff},  // 32 bits set
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x07}, 1, 0x7fffff07},  // nine bytes
      {{0x05, 0x00}, 3, std::nullopt},        // a column short
      {{0x05, 0x00, 0x00, 0x00}, 3, std::nullopt},  // a byte left over
      {{0x81}, 1, std::nullopt},              // a varint cut short
      {{}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.record));
    EXPECT_EQ(fts_row_words(c.record, c.columns), c.words);
  }
}

}  // namespace
}  // namespace korvane
