// The SQLite of this build keeps an FTS5 table's segment keys free of terms it took out:
// every key of a segment's b-tree (the "_idx" table) is a prefix of the first term of the
// leaf it points to, whatever secure-delete removed and whatever an incremental merge
// moved. Seeded rounds of writes, secure deletes and merge steps over a dense vocabulary
// (words that share long prefixes) on small pages, against a model of the rows: after
// every round each key holds, the table passes its own check, its words are the model's,
// and after the close no deleted word is in the file.
//
// More seeds by hand, for example 100 from 1000:
//   KORVANE_FTS5_KEY_SEEDS=1000:100 build/bin/sqlite_fts5_segment_keys_test
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/sqlite/connection.h"
#include "platform/sqlite/varint.h"
#include "support/dense_vocabulary.h"
#include "support/test_support.h"

namespace korvane::testing {
namespace {

// The first term of an FTS5 leaf page, or nullopt when the page holds none: the page
// footer (from the offset in bytes 2-3) starts with the first term's offset, where the
// term is stored whole, its length first.
std::optional<std::string> first_term(const std::vector<uint8_t>& leaf) {
  if (leaf.size() < 4) return std::nullopt;
  size_t footer = (static_cast<size_t>(leaf[2]) << 8) | leaf[3];
  if (footer >= leaf.size()) return std::nullopt;
  size_t at = static_cast<size_t>(sql::read_varint(leaf, footer).value_or(0));
  const size_t n = static_cast<size_t>(sql::read_varint(leaf, at).value_or(0));
  if (at + n > leaf.size()) return std::nullopt;
  return std::string(leaf.begin() + static_cast<std::ptrdiff_t>(at), leaf.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Steps once: true with a row; a failure fails the test and ends the caller's loop.
bool next_row(sql::Statement& stmt) {
  auto row = stmt.step();
  EXPECT_TRUE(row.has_value()) << stmt.sql() << ": " << (row ? "" : row.error().message);
  return row && *row;
}

class Fts5SegmentKeysTest : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override {
    auto conn = sql::Connection::open(dir_.file("t.db"), 0x6);  // read-write, create
    ASSERT_TRUE(conn.has_value());
    conn_ = std::move(*conn);
    ASSERT_TRUE(conn_.execute_batch(
        "PRAGMA secure_delete = ON; PRAGMA journal_mode = WAL;"
        "CREATE VIRTUAL TABLE t USING fts5(x, tokenize = 'porter unicode61 remove_diacritics 2');"
        "INSERT INTO t(t, rank) VALUES('secure-delete', 1);"
        "INSERT INTO t(t, rank) VALUES('pgsz', 128);"
        "INSERT INTO t(t, rank) VALUES('automerge', 2);"));
  }

  void insert_batch() {
    ASSERT_TRUE(conn_.execute_batch("BEGIN"));
    for (size_t n = 1 + rng_() % 40; n > 0; --n) {
      std::vector<std::string> words;
      std::string text;
      for (size_t k = 1 + rng_() % 6; k > 0; --k) {
        // Now and then a word of a live row, so that terms have several rows.
        words.push_back(!rows_.empty() && rng_() % 4 == 0 ? pick_live_word() : vocabulary_.word());
        text += words.back() + " ";
      }
      ASSERT_TRUE(conn_.execute("INSERT INTO t(rowid, x) VALUES(?1, ?2)", next_rowid_, text));
      rows_[next_rowid_++] = words;
    }
    ASSERT_TRUE(conn_.execute_batch("COMMIT"));
  }

  std::string pick_live_word() {
    auto it = rows_.lower_bound(static_cast<int64_t>(rng_() % static_cast<uint64_t>(next_rowid_)));
    if (it == rows_.end()) it = rows_.begin();
    return it->second[rng_() % it->second.size()];
  }

  void delete_some() {
    ASSERT_TRUE(conn_.execute_batch("BEGIN"));
    for (size_t n = rng_() % 30; n > 0 && !rows_.empty(); --n) {
      auto it = rows_.lower_bound(static_cast<int64_t>(rng_() % static_cast<uint64_t>(next_rowid_)));
      if (it == rows_.end()) it = rows_.begin();
      ASSERT_TRUE(conn_.execute("DELETE FROM t WHERE rowid = ?1", it->first));
      rows_.erase(it);
    }
    ASSERT_TRUE(conn_.execute_batch("COMMIT"));
  }

  std::set<std::string> live_words() const {
    std::set<std::string> live;
    for (const auto& [rowid, words] : rows_) live.insert(words.begin(), words.end());
    return live;
  }

  // Every key: its leaf exists and holds terms, and the key is a prefix of its first term.
  void expect_sound(const std::string& when) {
    EXPECT_TRUE(conn_.execute("INSERT INTO t(t, rank) VALUES('integrity-check', 1)"))
        << when << ": " << conn_.last_error(0).message;
    auto keys = conn_.prepare("SELECT segid, term, pgno >> 1 FROM t_idx WHERE length(term) > 0");
    ASSERT_TRUE(keys.has_value());
    auto leaf = conn_.prepare("SELECT block FROM t_data WHERE id = ?1");
    ASSERT_TRUE(leaf.has_value());
    size_t keys_seen = 0, unsound = 0;
    while (next_row(*keys)) {
      ++keys_seen;
      const std::vector<uint8_t> bytes = keys->column_blob(1);
      const std::string key(bytes.begin(), bytes.end());
      ASSERT_TRUE(leaf->reset());
      ASSERT_TRUE(leaf->bind_int64(1, (keys->column_int64(0) << 37) + keys->column_int64(2)));
      std::optional<std::string> first;
      if (next_row(*leaf)) first = first_term(leaf->column_blob(0));
      if (first && first->starts_with(key)) continue;
      if (++unsound <= 5) {
        ADD_FAILURE() << "segment " << keys->column_int64(0) << " leaf " << keys->column_int64(2) << " key "
                      << key.substr(1) << " but first term " << (first ? first->substr(1) : "(none)") << " " << when;
      }
    }
    EXPECT_EQ(unsound, 0u) << "of " << keys_seen << " keys " << when;
    ASSERT_TRUE(conn_.execute_batch("CREATE VIRTUAL TABLE IF NOT EXISTS temp.words USING fts5vocab(main, t, 'row')"));
    auto words = conn_.prepare("SELECT term FROM temp.words");
    ASSERT_TRUE(words.has_value());
    std::set<std::string> indexed;
    while (next_row(*words)) indexed.insert(words->column_text(0));
    EXPECT_EQ(indexed, live_words()) << when;
  }

  TempDir dir_;
  sql::Connection conn_;
  // Words of 5 to 9 letters of three.
  DenseVocabulary vocabulary_{GetParam(), "abc", 5, 5};
  std::mt19937_64& rng_ = vocabulary_.rng();
  std::map<int64_t, std::vector<std::string>> rows_;
  int64_t next_rowid_ = 1;
};

TEST_P(Fts5SegmentKeysTest, EveryKeyIsAPrefixOfItsLeafsFirstTerm) {
  for (int round = 0; round < 40; ++round) {
    for (int batch = 0; batch < 3; ++batch) ASSERT_NO_FATAL_FAILURE(insert_batch());
    ASSERT_NO_FATAL_FAILURE(delete_some());
    // A few steps of an incremental merge: leaves move out of their segments.
    if (rng_() % 3 == 0) {
      const int64_t pages = 1 + static_cast<int64_t>(rng_() % 8);
      ASSERT_TRUE(conn_.execute("INSERT INTO t(t, rank) VALUES('merge', ?1)", pages));
    }
    ASSERT_NO_FATAL_FAILURE(expect_sound("after round " + std::to_string(round)));
  }
  // Every row goes: nothing of the deleted words stays in the file.
  const std::set<std::string>& all = vocabulary_.issued();
  ASSERT_TRUE(conn_.execute_batch("BEGIN"));
  for (const auto& [rowid, words] : rows_) ASSERT_TRUE(conn_.execute("DELETE FROM t WHERE rowid = ?1", rowid));
  ASSERT_TRUE(conn_.execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"));
  rows_.clear();
  expect_sound("after deleting every row");
  conn_.close();
  const auto left = needles_in_file(dir_.file("t.db"), std::vector<std::string>(all.begin(), all.end()));
  EXPECT_TRUE(left.empty()) << left.size() << " of " << all.size() << " deleted words are in the file, "
                            << (left.empty() ? "" : *left.begin());
}

INSTANTIATE_TEST_SUITE_P(Seeds, Fts5SegmentKeysTest, ::testing::ValuesIn(seeds_from_env("KORVANE_FTS5_KEY_SEEDS", 1, 3)));

// The pages above are read with SQLite's varints: 7 bits per byte while the top bit is
// set, all 8 bits of a ninth byte.
TEST(SqliteVarint, ReadsOneToNineBytesAndStopsAtTheEnd) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> value;
    size_t end;
  };
  const Case cases[] = {
      {{}, std::nullopt, 0},
      {{0x05, 0x7f}, 5, 1},
      {{0x81, 0x00}, 128, 2},
      {{0x82, 0x81, 0x7f}, (2u << 14) | (1u << 7) | 0x7f, 3},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, UINT64_MAX, 9},
      {{0x81, 0x81}, (1u << 7) | 1u, 2},  // cut short by the end: the bits read so far
  };
  for (const Case& c : cases) {
    size_t at = 0;
    EXPECT_EQ(sql::read_varint(c.bytes, at), c.value) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(at, c.end) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace korvane::testing
