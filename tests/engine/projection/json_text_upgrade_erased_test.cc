// A file that the build before the decoded JSON text wrote, at schema version 28, after it
// had erased a source: that erasure left its full-text tables in secure-delete mode, where
// an index takes a deleted row's words out of every segment at once. The upgrade indexes
// again the text of every JSON body that holds an escape: on such a file it costs about
// what it costs on a file nothing was erased from, and it brings no erased word back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <set>

#include "engine/store/connection_setup.h"
#include "schema/migration_runner.h"
#include "support/engine_fixture.h"
#include "support/erasure_fixture.h"
#include "support/older_build_file.h"

namespace korvane::testing {
namespace {

constexpr const char* kTables[] = {"search_index", "search_index_v2", "search_index_edges", "property_search_index"};

class ErasedFileUpgrade : public ::testing::Test {
 protected:
  // A new word that no stemmer changes.
  std::string word() {
    std::string w = "q";
    for (int i = 0; i < 11; ++i) w.push_back(static_cast<char>('a' + rng_() % 26));
    return w + "x";
  }

  // `n` notes of `source`, and an edge for every fourth. Every `escaped_every`-th body holds
  // escapes as json.dumps writes them: its word opens a line, and a name holds a letter
  // beyond ASCII.
  std::vector<PreparedWrite> notes(const std::string& source, size_t n, size_t escaped_every,
                                   std::vector<std::string>& words) {
    std::vector<PreparedWrite> items;
    for (size_t i = 0; i < n; ++i) {
      const std::string id = source + std::to_string(i);
      words.push_back(word());
      const bool escaped = i % escaped_every == 0;
      const std::string text = escaped ? R"(common words of a note\n)" + words.back() + R"( by M\u00fcller)"
                                       : "common words of a note " + words.back() + " by Mueller";
      items.push_back(make_node("note", R"({"text":")" + text + R"("})", id, source));
      if (i % 4 == 0) {
        words.push_back(word());
        EdgeWrite e = make_edge(id, source + "0", R"({"fact":"edge\t)" + words.back() + R"("})");
        e.source_id = source;
        items.push_back(std::move(e));
      }
    }
    return items;
  }

  // The file at `path`: `kept` notes written in two batches, and, when `erase`, a source
  // written with the first and erased before the second; then as the build before left it.
  void write_file(const std::string& path, size_t kept, size_t escaped_every, bool erase) {
    {
      auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
      ASSERT_TRUE(opened.has_value()) << describe_open_error(opened.error());
      auto& engine = *opened->engine;
      auto first = notes("keep", kept / 2, escaped_every, kept_);
      if (erase) {
        for (auto& item : notes("gone", kept / 8, escaped_every, erased_)) first.push_back(std::move(item));
      }
      ASSERT_TRUE(engine.write(first).has_value());
      if (erase) {
        ASSERT_TRUE(engine.erase_source("gone").has_value());
      }
      ASSERT_TRUE(engine.write(notes("later", kept - kept / 2, escaped_every, kept_)).has_value());
      ASSERT_TRUE(engine.close().has_value());
    }
    auto conn = open_managed_connection(path);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch("PRAGMA secure_delete = ON"));
    if (!erase) {
      ASSERT_TRUE(conn->execute_batch(kFulltextModeAsTheBuildsBeforeMadeIt));
    }
    auto done = conn->execute_batch(kJsonTextAsTheBuildBeforeLeftIt);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    for (const char* table : kTables) {
      const std::string name(table);
      auto mode = conn->query_int64("SELECT v FROM " + name + "_config WHERE k = 'secure-delete'");
      ASSERT_EQ(mode.value_or(std::nullopt), erase ? std::optional<int64_t>(1) : std::nullopt) << name;
    }
  }

  // The pages the upgrade reads and writes: the page cache's hits and misses on a
  // connection set up as the engine's writer is.
  uint64_t upgrade_pages(const std::string& path) {
    auto conn = open_managed_connection(path);
    EXPECT_TRUE(conn.has_value());
    if (!conn) return 0;
    EXPECT_TRUE(
        conn->execute_batch("PRAGMA secure_delete = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL"));
    const auto pages = [&] {
      uint64_t total = 0;
      for (int op : {SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS}) {
        int current = 0, highest = 0;
        EXPECT_EQ(sqlite3_db_status(conn->raw(), op, &current, &highest, 0), SQLITE_OK);
        total += static_cast<uint64_t>(current);
      }
      return total;
    };
    const uint64_t before = pages();
    auto migrated = schema::migrate_with_event_sink(*conn);
    EXPECT_TRUE(migrated.has_value());
    if (migrated) {
      EXPECT_EQ(migrated->version_before, 28u);
      EXPECT_EQ(migrated->version_after, 31u);
    }
    return pages() - before;
  }

  // In no page of the file or its log, used or free. Index pages keep a word after the
  // prefix it shares with the word before it: its last letters are looked for.
  void expect_no_erased_word_in(const std::string& path) {
    std::vector<std::string> tails;
    for (const std::string& w : erased_) tails.push_back(w.substr(w.size() - 8));
    for (const std::string& file : {path, path + "-wal"}) {
      EXPECT_EQ(needles_in_file(file, tails), std::set<std::string>{}) << file;
    }
  }

  TempDir dir;
  std::mt19937_64 rng_{20261215};
  std::vector<std::string> kept_, erased_;
};

// Every body holds an escape, so every full-text row is indexed again. Row by row, in
// secure-delete mode, each row's old words would be looked up in every segment and their
// leaves rewritten: six times the pages of the file nothing was erased from at this size,
// and more the larger the file. The pages read and written count, not the time.
TEST_F(ErasedFileUpgrade, CostsAboutWhatItCostsOnAFileNothingWasErasedFrom) {
  constexpr size_t kNotes = 3000;
  const std::string plain = dir.file("plain.db"), erased = dir.file("erased.db");
  ASSERT_NO_FATAL_FAILURE(write_file(plain, kNotes, 1, false));
  ASSERT_NO_FATAL_FAILURE(write_file(erased, kNotes, 1, true));
  const uint64_t plain_pages = upgrade_pages(plain), erased_pages = upgrade_pages(erased);
  ASSERT_GT(plain_pages, 0u);
  const double ratio = static_cast<double>(erased_pages) / static_cast<double>(plain_pages);
  EXPECT_LT(ratio, 2.0) << erased_pages << " pages after the erasure, " << plain_pages << " without";
}

// On the upgraded file, opened by the engine: the erased words are, as before it, in no
// page of the file or its log, used or free, in no index's terms and in no key of its
// b-tree; the tables stay in secure-delete mode and pass their own check; the kept words
// are found by their decoded text. Every body escaped (the tables are rebuilt, into one segment each), and one
// in two hundred (their rows are indexed again row by row, into a segment of their own).
TEST_F(ErasedFileUpgrade, BringsNoErasedWordBack) {
  for (size_t escaped_every : {1, 200}) {
    SCOPED_TRACE(escaped_every);
    kept_.clear();
    erased_.clear();
    const std::string path = dir.file("erased" + std::to_string(escaped_every) + ".db");
    ASSERT_NO_FATAL_FAILURE(write_file(path, 800, escaped_every, true));
    ASSERT_NO_FATAL_FAILURE(expect_no_erased_word_in(path));
    {
      auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
      ASSERT_TRUE(opened.has_value()) << describe_open_error(opened.error());
      EXPECT_EQ(opened->report->schema_version_before, 28u);
      EXPECT_EQ(opened->report->schema_version_after, 31u);
      ASSERT_TRUE(opened->engine->close().has_value());
    }
    auto conn = open_managed_connection(path);
    ASSERT_TRUE(conn.has_value());
    const std::set<std::string> gone(erased_.begin(), erased_.end());
    for (const char* table : kTables) {
      const std::string name(table);
      EXPECT_EQ(conn->query_int64("SELECT v FROM " + name + "_config WHERE k = 'secure-delete'")->value_or(-1), 1)
          << name;
      EXPECT_TRUE(conn->execute("INSERT INTO " + name + "(" + name + ", rank) VALUES('integrity-check', 1)"))
          << name << ": " << conn->last_error(0).message;
      const std::set<std::string> terms = fulltext_terms(*conn, name);
      for (const std::string& w : gone) EXPECT_FALSE(terms.contains(w)) << w << " is a term of " << name;
      EXPECT_EQ(fulltext_keys_revealing(*conn, name, terms, gone), std::vector<std::string>{}) << name;
    }
    expect_no_erased_word_in(path);
    for (size_t i = 0; i < kept_.size(); i += 37) {
      const std::string& w = kept_[i];
      EXPECT_EQ(conn->query_int64("SELECT (SELECT COUNT(*) FROM search_index_v2 WHERE search_index_v2 MATCH '" + w +
                                  "') + (SELECT COUNT(*) FROM search_index_edges WHERE search_index_edges MATCH '" +
                                  w + "')")
                    ->value_or(0),
                1)
          << w;
    }
    EXPECT_EQ(conn->query_int64("SELECT COUNT(DISTINCT segid) FROM search_index_v2_idx")->value_or(0),
              escaped_every == 1 ? 1 : 2);
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'm\u00fcller'")
                  ->value_or(0),
              static_cast<int64_t>((800 / 2 + escaped_every - 1) / escaped_every +
                                   (800 - 800 / 2 + escaped_every - 1) / escaped_every));
  }
}

}  // namespace
}  // namespace korvane::testing
