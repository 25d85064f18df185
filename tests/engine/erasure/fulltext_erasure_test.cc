// An erasure leaves the four full-text tables in secure-delete mode, sound by FTS5's own
// check and without a byte or a term of the erased text, whether it deleted row by row
// (a few rows) or rebuilt the index (many rows); the kept text (a JSON body's, its escapes
// decoded), restored versions included, is still found, and a later erasure, small or large, still takes its text
// with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "engine/erasure/fulltext_erasure.h"
#include "engine/store/connection_setup.h"
#include "support/dense_vocabulary.h"
#include "support/engine_fixture.h"
#include "support/erasure_fixture.h"

namespace korvane::testing {
namespace {

constexpr const char* kTables[] = {"search_index", "search_index_v2", "search_index_edges", "property_search_index"};

// The rows of a first erasure (which rebuilds the tables, as every first one does) and of
// a later one, and the road of the later one.
struct Erasures {
  int rows = 0;
  int later_rows = 0;
  FulltextRoad later_road = FulltextRoad::RowByRow;
};

class FulltextErasureTest : public EngineTest, public ::testing::WithParamInterface<Erasures> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    declare_text_projection_and_note_vectors(*engine, "tag");
  }
  void TearDown() override { set_fulltext_road_override(std::nullopt); }

  // A random lowercase token that no stemmer changes.
  std::string token() {
    std::string t = "q";
    for (int i = 0; i < 11; ++i) t.push_back(static_cast<char>('a' + rng_() % 26));
    return t + "x";
  }

  NodeWrite node(const std::string& id, const std::string& source, std::vector<std::string>& tokens) {
    const std::string body = token(), tag = token();
    tokens.insert(tokens.end(), {body, tag});
    // The word opens a line: the index holds it only as the body's decoded text.
    return make_node("note", R"({"text":"common words\n)" + body + R"(","tag":")" + tag + R"("})", id, source);
  }

  // `n` nodes of `source`: every third a newer version of a kept id, the rest new ids; an
  // edge with a body for every fourth; one node deleted and made active again.
  void write_source(const std::string& source, int n, std::vector<std::string>& tokens) {
    std::vector<PreparedWrite> items;
    for (int i = 0; i < n; ++i) {
      items.push_back(node(i % 3 == 0 ? "k" + std::to_string(i / 3) : source + std::to_string(i), source, tokens));
      if (i % 4 == 0) {
        tokens.push_back(token());
        EdgeWrite e = make_edge(source + std::to_string(i), "k0", R"({"fact":"edge\t)" + tokens.back() + R"("})");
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
      const std::set<std::string> terms = fulltext_terms(*conn, name);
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
  const auto [rows, later_rows, later_road] = GetParam();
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
  set_fulltext_road_override(later_road);
  ASSERT_TRUE(engine->erase_source("t").has_value());
  expect_sound_and_secure();
  expect_gone(later);
  expect_no_term(later);
  expect_found(kept);
  engine->close();
  expect_gone(erased);
  expect_gone(later);
}

// Erasures of a few rows each from full-text tables of many leaf pages, whose words come
// from a dense vocabulary. The index of a table keeps, for every leaf page but the first
// of a segment, a key in its "_idx" table: a prefix of the leaf's first word, long enough
// to tell it from the last word of the leaf before; in a dense vocabulary that is often
// the whole word. Deleting the word from the leaf leaves the key as it was. After each
// erasure no key of the four tables equals, holds or is a prefix of an erased word unless
// it is also a prefix of a word still in that table, no erased word is in the files, the
// tables pass their own check and the kept words are found.
class DenseVocabularyErasureTest : public EngineTest {
 protected:
  static constexpr size_t kKept = 3000;    // nodes of the kept source, each with an edge
  static constexpr size_t kSources = 14;   // small sources, erased or purged one by one
  static constexpr size_t kPerSource = 8;  // nodes of each, with a few edges

  void SetUp() override {
    EngineTest::SetUp();
    declare_text_projection_and_note_vectors(*engine, "tag");
  }
  void TearDown() override { set_fulltext_road_override(std::nullopt); }

  NodeWrite node(const std::string& id, const std::string& source, std::vector<std::string>& words) {
    const std::string text = vocabulary_.words(24, words), tag = vocabulary_.words(4, words);
    return make_node("memo", R"({"text":")" + text + R"(","tag":")" + tag + R"("})", id, source);
  }
  EdgeWrite edge(const std::string& from, const std::string& source, std::vector<std::string>& words) {
    EdgeWrite e = make_edge(from, "k0", vocabulary_.words(8, words));
    e.source_id = source;
    return e;
  }

  // One batch: the kept rows with the small sources' rows among them, so that their words
  // sit on the same leaf pages; and one larger source, erased last.
  void write_file() {
    std::vector<PreparedWrite> items;
    for (size_t i = 0; i < kKept; ++i) {
      items.push_back(node("k" + std::to_string(i), "keep", kept_));
      items.push_back(edge("k" + std::to_string(i), "keep", kept_));
      if (i % (kKept / kSources) == 0 && i / (kKept / kSources) < kSources) {
        const std::string source = "s" + std::to_string(i / (kKept / kSources));
        auto& words = erased_[source];
        for (size_t j = 0; j < kPerSource; ++j) items.push_back(node(source + "-" + std::to_string(j), source, words));
        for (size_t j = 0; j < 3; ++j) items.push_back(edge(source + "-" + std::to_string(j), source, words));
      }
      if (i % 4 == 0) items.push_back(node("b" + std::to_string(i), "large", erased_["large"]));
    }
    ASSERT_TRUE(write(items).has_value());
  }

  // Before a source goes: a node of it deleted and another superseded by a newer version,
  // so that the table of attribute words deleted their rows before the erasure.
  void delete_and_supersede(const std::string& source) {
    ASSERT_TRUE(engine->transition(source + "-0", LifecycleState::Deleted, std::nullopt).has_value());
    ASSERT_TRUE(write({node(source + "-1", source, erased_[source])}).has_value());
  }

  void expect_nothing_readable(const std::vector<std::string>& erased, const std::string& when) {
    auto conn = open_managed_connection(engine->path());
    ASSERT_TRUE(conn.has_value());
    const std::set<std::string> gone(erased.begin(), erased.end());
    for (const char* table : kTables) {
      const std::string name(table);
      EXPECT_TRUE(conn->execute("INSERT INTO " + name + "(" + name + ", rank) VALUES('integrity-check', 1)"))
          << name << " " << when << ": " << conn->last_error(0).message;
      const std::vector<std::string> revealing =
          fulltext_keys_revealing(*conn, name, fulltext_terms(*conn, name), gone);
      for (size_t i = 0; i < std::min<size_t>(revealing.size(), 5); ++i) {
        ADD_FAILURE() << name << "_idx key " << revealing[i] << " reveals an erased word " << when;
      }
      EXPECT_TRUE(revealing.empty()) << name << " " << when;
    }
    for (const std::string& file : {engine->path(), engine->path() + "-wal"}) {
      const auto found = needles_in_file(file, erased);
      EXPECT_TRUE(found.empty()) << found.size() << " erased words in " << file << " " << when << ", "
                                 << (found.empty() ? "" : *found.begin());
    }
  }

  void expect_found(size_t sample) {
    for (size_t i = 0; i < kept_.size(); i += kept_.size() / sample) {
      const std::string& w = kept_[i];
      EXPECT_GT(count("SELECT (SELECT COUNT(*) FROM search_index_v2 WHERE search_index_v2 MATCH '" + w +
                      "') + (SELECT COUNT(*) FROM property_search_index WHERE property_search_index MATCH '" + w +
                      "') + (SELECT COUNT(*) FROM search_index_edges WHERE search_index_edges MATCH '" + w + "')"),
                0)
          << w;
    }
  }

  DenseVocabulary vocabulary_{20260401, "abcd", 7, 6};  // words of 7 to 12 letters of four
  std::vector<std::string> kept_;
  std::map<std::string, std::vector<std::string>> erased_;
};

TEST_F(DenseVocabularyErasureTest, NoSegmentKeyKeepsAnErasedWord) {
  ASSERT_NO_FATAL_FAILURE(write_file());
  // The first erasure rebuilds the tables into large segments; the small sources then go
  // row by row, as a few rows of a large file do.
  ASSERT_TRUE(engine->erase_source("nobody").has_value());
  set_fulltext_road_override(FulltextRoad::RowByRow);
  std::vector<std::string> erased;
  for (size_t s = 0; s < kSources; ++s) {
    const std::string source = "s" + std::to_string(s);
    if (s > 0 && s % 3 == 0) {
      ASSERT_NO_FATAL_FAILURE(delete_and_supersede(source));
    }
    if (s % 4 == 1) {
      // A purge takes one node with every version of it and the edges from it.
      ASSERT_TRUE(engine->transition(source + "-2", LifecycleState::Deleted, std::nullopt).has_value());
      ASSERT_TRUE(engine->purge(source + "-2").has_value());
    }
    auto report = engine->erase_source(source);
    ASSERT_TRUE(report.has_value()) << report.error().code_name();
    erased.insert(erased.end(), erased_[source].begin(), erased_[source].end());
    ASSERT_NO_FATAL_FAILURE(expect_nothing_readable(erased, "after erasing " + source));
  }
  set_fulltext_road_override(FulltextRoad::Rebuild);
  auto report = engine->erase_source("large");
  ASSERT_TRUE(report.has_value()) << report.error().code_name();
  erased.insert(erased.end(), erased_["large"].begin(), erased_["large"].end());
  expect_nothing_readable(erased, "after erasing the large source");
  expect_found(50);
  engine->close();
  for (const std::string& file : {dir.file("mem.db"), dir.file("mem.db-wal")}) {
    EXPECT_TRUE(needles_in_file(file, erased).empty()) << file << " after close";
  }
}

INSTANTIATE_TEST_SUITE_P(RowByRowAndRebuilt, FulltextErasureTest,
                         ::testing::Values(Erasures{8, 5, FulltextRoad::RowByRow}, Erasures{192, 5, FulltextRoad::Rebuild},
                                           Erasures{192, 192, FulltextRoad::RowByRow},
                                           Erasures{8, 192, FulltextRoad::Rebuild}));

// The estimates, on tables of notes (26 words, 24 distinct, a row) and of papers (230
// words, 120 distinct) whose indexes have the segments and leaf pages such files have at
// each size.
struct IndexShape {
  uint64_t rows;
  uint64_t segments;
  uint64_t leaf_pages;
};

struct RowShape {
  uint64_t words;
  double terms;
};

constexpr RowShape kNote{26, 24};
constexpr RowShape kPaper{230, 120};

FulltextErasureSize erasure_of(uint64_t rows, RowShape row, IndexShape index) {
  return {.erased_rows = rows,
          .erased_words = rows * row.words,
          .erased_terms = static_cast<double>(rows) * row.terms,
          .table_rows = index.rows,
          .table_words = index.rows * row.words,
          .columns = 1,
          .segments = index.segments,
          .leaf_pages = index.leaf_pages};
}

// The fewest erased rows the estimate rebuilds for, after checking that it takes one road
// below them and the other from them on (0 when it never rebuilds).
uint64_t switch_rows(RowShape row, IndexShape index) {
  uint64_t first_rebuild = 0;
  const uint64_t step = std::max<uint64_t>(1, index.rows / 4000);
  for (uint64_t rows = 0; rows <= index.rows; rows += step) {
    const bool rebuilds = cheaper_fulltext_road(erasure_of(rows, row, index)) == FulltextRoad::Rebuild;
    if (rebuilds && first_rebuild == 0) first_rebuild = std::max<uint64_t>(rows, 1);
    EXPECT_EQ(rebuilds, first_rebuild != 0) << rows << " rows of " << index.rows << ": the road goes back";
  }
  return first_rebuild;
}

// What bench_erasure_road measured (notes spread over the file, the cheaper road by the
// median of the rounds) at three sizes: the estimate switches near where the roads cross.
TEST(FulltextRoadTest, TheEstimateSwitchesWhereTheMeasuredRoadsCross) {
  struct Case {
    IndexShape index;
    double low_share, high_share;  // where the measured roads cross, with the rounds' spread
  };
  const Case cases[] = {
      {{20'000, 6, 461}, 0.008, 0.018},
      {{100'000, 8, 2'194}, 0.010, 0.017},
      {{1'000'000, 12, 21'149}, 0.007, 0.011},
  };
  for (const Case& c : cases) {
    const double share = static_cast<double>(switch_rows(kNote, c.index)) / static_cast<double>(c.index.rows);
    EXPECT_GE(share, c.low_share) << c.index.rows << " notes";
    EXPECT_LE(share, c.high_share) << c.index.rows << " notes";
  }
}

// At every size the estimate takes one road below a share and the other above it; the
// share falls as the index has more segments (a secure delete looks each word up in every
// segment; in a small index those lookups weigh little), and lies higher for long rows,
// whose words repeat.
TEST(FulltextRoadTest, OneSwitchPerTableFallingWithTheSegmentsAndRisingWithLongRows) {
  const IndexShape shapes[] = {{1'000, 2, 25}, {20'000, 6, 461}, {100'000, 8, 2'194}, {1'000'000, 12, 21'149},
                               {10'000'000, 16, 210'000}};
  for (const IndexShape& index : shapes) {
    const uint64_t notes = switch_rows(kNote, index);
    const double share = static_cast<double>(notes) / static_cast<double>(index.rows);
    EXPECT_GT(share, 0.001) << index.rows << " notes";
    EXPECT_LT(share, 0.05) << index.rows << " notes";
    EXPECT_GT(switch_rows(kPaper, index), notes) << index.rows << " rows";
    IndexShape more_segments = index;
    more_segments.segments *= 2;
    const uint64_t with_more_segments = switch_rows(kNote, more_segments);
    EXPECT_LE(with_more_segments, notes) << index.rows << " notes";
    if (index.rows >= 20'000) {
      EXPECT_LT(with_more_segments, notes) << index.rows << " notes";
    }
  }
}

TEST(FulltextRoadTest, EdgeCases) {
  const IndexShape million{1'000'000, 12, 21'149};
  EXPECT_EQ(cheaper_fulltext_road(erasure_of(0, kNote, million)), FulltextRoad::RowByRow);  // nothing of it
  const FulltextErasureSize one = erasure_of(1, kNote, million);
  EXPECT_LT(1000 * row_by_row_cost(one), rebuild_cost(one)) << "one note of a million";
  for (const IndexShape& index : {IndexShape{60, 1, 2}, million}) {
    EXPECT_EQ(cheaper_fulltext_road(erasure_of(index.rows, kNote, index)), FulltextRoad::Rebuild) << "all of it";
  }
  // An index without a structure record (never written) costs its rows' words alone.
  EXPECT_EQ(cheaper_fulltext_road(erasure_of(1, kNote, {1'000, 0, 0})), FulltextRoad::RowByRow);
}

// The road follows exact counts of rows and words: after most of a table was erased, the
// rows that stay are counted, not the span of their ids. The erased source below is two
// thirds of what stays but a small share of the ids ever given: its tables are rebuilt,
// into one segment each. One row of a table of some hundred rows goes row by row, and the
// segments stay as they were.
class FulltextRoadByCountsTest : public EngineTest {
 protected:
  std::vector<PreparedWrite> notes(const std::string& source, int n) {
    std::vector<PreparedWrite> items;
    for (int i = 0; i < n; ++i) {
      items.push_back(make_node("memo", R"({"text":"words of )" + source + " note " + std::to_string(i) + R"("})",
                                std::nullopt, source));
    }
    return items;
  }
  int64_t segments() { return count("SELECT COUNT(DISTINCT segid) FROM search_index_v2_idx"); }
  FulltextErasureSize size_of(const std::string& source) {
    auto conn = open_managed_connection(engine->path());
    EXPECT_TRUE(conn.has_value());
    std::vector<int64_t> cursors;
    auto stmt = conn->prepare("SELECT write_cursor FROM canonical_nodes WHERE source_id = ?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, source));
    while (*stmt->step()) cursors.push_back(stmt->column_int64(0));
    auto sizes = fulltext_erasure_sizes(*conn, cursors);
    EXPECT_TRUE(sizes.has_value());
    return sizes ? (*sizes)[1] : FulltextErasureSize{};  // search_index_v2
  }
};

TEST_F(FulltextRoadByCountsTest, ARebuildWhenTheErasedRowsAreALargeShareOfWhatStays) {
  std::vector<PreparedWrite> first = notes("keep", 1);
  for (auto& item : notes("gone", 3000)) first.push_back(std::move(item));
  for (auto& item : notes("keep", 1)) first.push_back(std::move(item));
  ASSERT_TRUE(write(first).has_value());
  ASSERT_TRUE(engine->erase_source("gone").has_value());  // the first erasure: rebuilt
  std::vector<PreparedWrite> second = notes("s", 40);
  for (auto& item : notes("keep", 9)) second.push_back(std::move(item));
  ASSERT_TRUE(write(second).has_value());
  ASSERT_TRUE(write(notes("keep", 9)).has_value());
  ASSERT_GE(segments(), 2);  // a segment per batch

  const FulltextErasureSize size = size_of("s");
  EXPECT_EQ(size.segments, static_cast<uint64_t>(segments()));  // from the index's structure record
  EXPECT_GE(size.leaf_pages, size.segments);
  EXPECT_EQ(size.table_rows, 60u);
  EXPECT_EQ(size.columns, 2u);  // kind and body; status is empty, the write cursor unindexed
  EXPECT_EQ(size.erased_rows, 40u);
  // kind, then "text", "words", "of", the source and "note" in the body, and the number
  EXPECT_EQ(size.erased_words, 40u * 7);
  EXPECT_DOUBLE_EQ(size.erased_terms, 40.0 * 7);  // columns this short count every word as distinct
  ASSERT_TRUE(engine->erase_source("s").has_value());
  EXPECT_EQ(segments(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index_v2 WHERE search_index_v2 MATCH 'keep'"), 20);

  ASSERT_TRUE(write(notes("t", 1)).has_value());
  ASSERT_TRUE(write(notes("keep", 300)).has_value());
  const int64_t before = segments();
  ASSERT_GE(before, 2);
  ASSERT_TRUE(engine->erase_source("t").has_value());
  EXPECT_EQ(segments(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index_v2 WHERE search_index_v2 MATCH 't'"), 0);
}

// A file that an older build erased from may keep, in its full-text keys, words those
// erasures removed: its first erasure by this build rebuilds every table, after which
// erasures take their cheaper roads again.
TEST_F(FulltextRoadByCountsTest, TheFirstErasureByThisBuildRebuildsWhatAnOlderOneErased) {
  ASSERT_TRUE(write(notes("keep", 20)).has_value());
  ASSERT_TRUE(engine->erase_source("nobody").has_value());
  ASSERT_TRUE(write(notes("keep", 20)).has_value());
  ASSERT_TRUE(write(notes("t", 1)).has_value());
  ASSERT_GE(segments(), 2);
  // What an older build leaves: the tables in secure-delete mode, without this build's mark.
  ASSERT_EQ(text("SELECT value FROM _korvane_open_state WHERE key = 'fulltext_segment_keys_sound'"), "1");
  ASSERT_TRUE(engine->with_writer<void>([](sql::Connection& conn) -> Result<void> {
    if (!conn.execute("DELETE FROM _korvane_open_state WHERE key = 'fulltext_segment_keys_sound'")) {
      return fail(ErrorCode::StorageError);
    }
    return {};
  }));
  ASSERT_TRUE(engine->erase_source("t").has_value());  // one row of 41: row by row, but for the mark
  EXPECT_EQ(segments(), 1);
  EXPECT_EQ(text("SELECT value FROM _korvane_open_state WHERE key = 'fulltext_segment_keys_sound'"), "1");

  ASSERT_TRUE(write(notes("keep", 300)).has_value());
  ASSERT_TRUE(write(notes("u", 1)).has_value());
  ASSERT_GE(segments(), 2);
  const int64_t before = segments();
  ASSERT_TRUE(engine->erase_source("u").has_value());
  EXPECT_EQ(segments(), before);
}

}  // namespace
}  // namespace korvane::testing
