// The lexical arms' pruned heads against ranking every match, on seeded corpora: bodies of
// Zipf-distributed words, some repeated in a body, a few bodies long, with copies (one body stored under
// several cursors), ties (the same words in another order score the same), superseded,
// inactive and windowed rows, rows of the full-text table without a canonical row, rowids
// that are not in the write cursors' order (some below zero), edges, and queries that mix
// rare, common and absent words, single words, and phrases of two words (stop words
// joined by a hyphen, which a query of nothing else keeps as one phrase). Each query runs through the node and edge arms with
// pruning and without, for several head sizes, filters and views: the hits (bodies, ids,
// BM25 scores to the last bit, order) must be the same. A second corpus ties thousands of
// rows on one score (log lines of one length), more than a slice of the head holds, among
// copies, hidden rows and rowids in no order of the write cursors, under acceptors that
// refuse most rows or all of them. And a head holds only its own rows: what a search
// keeps at once is counted, never in proportion to the rows it refuses.
#include "engine/search/pruned_lexical_head.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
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

  // `nodes` nodes (and a tenth as many edges) of which most are log lines: six words,
  // "wlog" once in each, "wnoon" in about a third and "wtick" in the others, so thousands
  // tie on each query of those words; a tenth of them copies of an earlier line. The rest
  // hold "wlog" none to three times among other words, at other lengths, and now and then
  // the rare "wstray". Rowids are the write cursors shuffled (some below zero); a node
  // now and then deleted, superseded, out of the window or without its canonical row;
  // kinds "note" and "event".
  void build_log_lines(uint32_t seed, int64_t nodes) {
    std::mt19937 rng(seed);
    words_ = vocabulary(60);
    std::vector<std::string> lines;
    auto next_body = [&] {
      if (rng() % 10 < 7) {
        if (!lines.empty() && rng() % 10 == 0) return lines[rng() % lines.size()];
        std::string line = std::string("wlog ") + (rng() % 3 == 0 ? "wnoon" : "wtick");
        for (int w = 0; w < 4; ++w) line += " " + words_[rng() % words_.size()];
        lines.push_back(line);
        return line;
      }
      std::string body = rng() % 25 == 0 ? "wstray" : words_[rng() % words_.size()];
      const int length = 2 + static_cast<int>(rng() % 12);
      for (int w = 0; w < length; ++w) body += " " + (rng() % 4 == 0 ? std::string("wlog") : words_[rng() % words_.size()]);
      return body;
    };
    std::vector<int64_t> rowids;
    for (int64_t c = 1; c <= nodes + nodes / 10; ++c) rowids.push_back(c - nodes / 8);
    std::shuffle(rowids.begin(), rowids.end(), rng);
    exec("BEGIN");
    for (int64_t c = 1; c <= nodes; ++c) {
      const std::string body = next_body();
      const std::string kind = rng() % 2 ? "note" : "event";
      const uint32_t shape = rng() % 40;
      if (shape != 0) {  // shape 0: a full-text row without its canonical row
        auto done = conn().execute(
            "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, logical_id, state, superseded_at, "
            "valid_until) VALUES(?1, ?2, ?3, 'test', ?4, ?5, ?6, ?7)",
            c, kind, body, "n" + std::to_string(c), std::string(shape == 1 ? "deleted" : "active"),
            shape == 2 ? std::optional<int64_t>(c + 1) : std::nullopt,
            shape == 3 ? std::optional<int64_t>(kNow - 10) : std::nullopt);
        ASSERT_TRUE(done.has_value()) << done.error().message;
      }
      auto indexed = conn().execute("INSERT INTO search_index(rowid, body, kind, write_cursor) VALUES(?1, ?2, ?3, ?4)",
                                    rowids[static_cast<size_t>(c - 1)], body, kind, c);
      ASSERT_TRUE(indexed.has_value()) << indexed.error().message;
    }
    for (int64_t e = 0; e < nodes / 10; ++e) {
      const int64_t c = nodes + 1 + e;
      const std::string body = next_body();
      auto done = conn().execute(
          "INSERT INTO canonical_edges(write_cursor, kind, from_id, to_id, source_id, logical_id, body) "
          "VALUES(?1, 'cites', 'n1', ?2, 'test', ?3, ?4)",
          c, "n" + std::to_string(e), "e" + std::to_string(e), body);
      ASSERT_TRUE(done.has_value()) << done.error().message;
      auto indexed = conn().execute(
          "INSERT INTO search_index_edges(rowid, body, kind, write_cursor) VALUES(?1, ?2, 'cites', ?3)",
          rowids[static_cast<size_t>(c - 1)], body, c);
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

// An acceptor of each arm, named.
struct Acceptors {
  std::string name;
  HitAcceptor nodes;
  HitAcceptor edges;
};

class PrunedHeadCompare : public PrunedHeadTest {
 protected:
  Acceptors by_filter(std::string name, SearchFilter filter) {
    auto kept = std::make_shared<SearchFilter>(std::move(filter));
    return {std::move(name),
            [this, kept](const SearchHit& hit) { return text_hit_passes_filter(conn(), hit.write_cursor, hit.kind, &*kept); },
            [this, kept](const SearchHit& hit) {
              return edge_fts_hit_passes_filter(conn(), hit.write_cursor, hit.kind, &*kept);
            }};
  }
  // Accepts only the rows whose write cursor is a multiple of `every` (none for 0).
  static Acceptors by_cursor(uint64_t every) {
    HitAcceptor accept = [every](const SearchHit& hit) -> sql::SqlResult<bool> {
      return every != 0 && hit.write_cursor % every == 0;
    };
    return {"cursor multiple of " + std::to_string(every), accept, accept};
  }

  // Each arm of the query, in each view, acceptor and head size, ranking every match and
  // pruned: the number of arms compared (the first difference fails the test).
  int compare(const std::string& text, std::span<const View> views, std::span<const Acceptors> acceptors,
              std::span<const uint64_t> head_sizes) {
    int arms_compared = 0;
    const std::vector<std::string> phrases = query::text_query_phrases(text);
    const std::string expression = query::join_query_phrases(phrases);
    for (const View& view : views) {
      const LexicalInput input{expression, view.instant, view.out_of_window, phrases};
      for (const Acceptors& accept : acceptors) {
        for (uint64_t bodies : head_sizes) {
          SCOPED_TRACE(text + " / " + view.name + " / " + accept.name + " / head " + std::to_string(bodies));
          set_lexical_pruning(false);
          auto every_node = node_lexical_arm(conn(), input, LexicalReach{bodies, std::nullopt}, accept.nodes);
          auto every_edge = edge_lexical_arm(conn(), input, bodies, accept.edges);
          set_lexical_pruning(true);
          auto pruned_node = node_lexical_arm(conn(), input, LexicalReach{bodies, std::nullopt}, accept.nodes);
          auto pruned_edge = edge_lexical_arm(conn(), input, bodies, accept.edges);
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
  }
};

TEST_P(PrunedHeadCompare, HeadsEqualRankingEveryMatch) {
  const View views[] = {{"now", kNow, false}, {"before the windows", kNow - 1000, false}, {"any time", 0, true}};
  SearchFilter by_kind;
  by_kind.kind = "note";
  SearchFilter by_attribute;
  by_attribute.attributes = {{"topic", "common"}};
  const Acceptors acceptors[] = {{"no filter", {}, {}}, by_filter("kind", by_kind), by_filter("attribute", by_attribute)};
  const uint64_t head_sizes[] = {1, 7, 100};

  const uint32_t seed = GetParam();
  build(seed, 3000, 400);
  std::mt19937 rng(seed * 7919);
  const LexicalPruningCounts before = lexical_pruning_counts();
  int arms_compared = 0;
  for (int q = 0; q < 30 && !HasFailure(); ++q) arms_compared += compare(query(rng), views, acceptors, head_sizes);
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
  for (int q = 0; q < 10 && !HasFailure(); ++q) compare(query(rng), views, acceptors, head_sizes);
  const LexicalPruningCounts limited_after = lexical_pruning_counts();
  EXPECT_GT(limited_after.pruned, limited.pruned);
  EXPECT_GT(limited_after.not_pruned, limited.not_pruned);
}

// Thousands of rows tied on the query's word, across several slices of the head and
// around its end, with copies among them, hidden rows and rowids in another order than
// the write cursors: the same heads, and the tied rows judged by their cursors alone.
TEST_P(PrunedHeadCompare, TiesAcrossSlicesEqualRankingEveryMatch) {
  const uint32_t seed = GetParam();
  build_log_lines(seed, 4000);
  const View views[] = {{"now", kNow, false}, {"any time", 0, true}};
  SearchFilter by_kind;
  by_kind.kind = "note";
  const Acceptors acceptors[] = {{"no filter", {}, {}}, by_cursor(13), by_cursor(0), by_filter("kind", by_kind)};
  const uint64_t head_sizes[] = {1, 7, 100, 1000};
  const LexicalPruningCounts before = lexical_pruning_counts();
  int arms_compared = 0;
  for (const char* text : {"wlog", "wlog wnoon", "wlog wstray", "wnoon wtick"}) {
    if (!HasFailure()) arms_compared += compare(text, views, acceptors, head_sizes);
  }
  const LexicalPruningCounts after = lexical_pruning_counts();
  EXPECT_EQ(after.pruned - before.pruned, static_cast<uint64_t>(arms_compared));
  EXPECT_GT(after.cursors_read - before.cursors_read, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PrunedHeadCompare, ::testing::Values(1u, 2u, 3u));

// What a head holds at once, counted on a thread of its own (whose arrays start empty): a
// row it reads whole and refuses, or that falls past its end, is let go before the next
// batch; its arrays never take more room than the rows limit allows.
TEST_F(PrunedHeadTest, HoldsOnlyItsOwnRows) {
  build_log_lines(7, 4000);
  const std::vector<std::string> phrases = query::text_query_phrases("wlog");
  const std::string expression = query::join_query_phrases(phrases);
  const LexicalInput input{expression, kNow, false, phrases};
  const int64_t matching = count("SELECT count(*) FROM search_index WHERE search_index MATCH 'wlog'");
  set_lexical_pruning_row_limit(static_cast<uint64_t>(matching));  // every row of the phrase, and no more
  struct Case {
    const char* name;
    uint64_t every;  // accepts the rows whose cursor is a multiple of it (none for 0)
    uint64_t bodies;
  };
  for (const Case& c : {Case{"refuses every row", 0, 100}, Case{"refuses most rows", 13, 100},
                        Case{"accepts every row", 1, 100}, Case{"accepts every row", 1, 1000}}) {
    SCOPED_TRACE(std::string(c.name) + ", head " + std::to_string(c.bodies));
    const HitAcceptor accept = [&c](const SearchHit& hit) -> sql::SqlResult<bool> {
      return c.every != 0 && hit.write_cursor % c.every == 0;
    };
    reset_lexical_pruning_peaks();
    const LexicalPruningCounts before = lexical_pruning_counts();
    sql::SqlResult<std::vector<SearchHit>> hits = std::vector<SearchHit>{};
    std::thread([&] { hits = node_lexical_arm(conn(), input, LexicalReach{c.bodies, std::nullopt}, accept); }).join();
    ASSERT_TRUE(hits.has_value()) << hits.error().message;
    const LexicalPruningCounts after = lexical_pruning_counts();
    EXPECT_EQ(after.pruned - before.pruned, 1u);
    // An acceptor that refuses every row makes the head read most matching rows whole;
    // whatever it refuses, it holds at most its own rows and one batch.
    if (c.every == 0) {
      EXPECT_GT(after.rows_read - before.rows_read, static_cast<uint64_t>(matching) / 2);
      EXPECT_LE(after.most_hits, kHeadReadBatch);
    }
    EXPECT_LE(after.most_hits, 2 * c.bodies + kHeadReadBatch);
    EXPECT_LE(after.most_array_bytes,
              static_cast<uint64_t>(matching) * kHeadBytesPerPhraseRow + kHeadSliceRows * 3 * sizeof(int64_t) + 4096);
  }
  // With a limit below the rows the phrase holds the head is not pruned, and what it read
  // stays within the limit.
  set_lexical_pruning_row_limit(1500);
  reset_lexical_pruning_peaks();
  const LexicalPruningCounts before = lexical_pruning_counts();
  std::thread([&] { (void)node_lexical_arm(conn(), input, LexicalReach{100, std::nullopt}, {}); }).join();
  EXPECT_EQ(lexical_pruning_counts().not_pruned - before.not_pruned, 1u);
  EXPECT_LE(lexical_pruning_counts().most_array_bytes, 1500 * sizeof(PhraseRow) + 4096);
}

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
