/*
 * Tests the full-text structure check at two levels. structure_record_fault is run on hand-built
 * records against the list of segments found in the index's pages.
 * refuse_damaged_fulltext_structure is run on a real FTS5 table grown through many writes.
 * FulltextFile holds the folder and the connection, and its refusal gives the refusal's text, or
 * nothing when the file passes.
 */
#include "engine/store/fulltext_structure_check.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/store/connection_setup.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::TempDir;

// A record from its numbers, each a one-byte varint (below 128), after a 4-byte cookie.
std::vector<uint8_t> record(std::initializer_list<uint8_t> numbers, bool second_format = false) {
  // Numbers below 128 each take one byte as a varint, so the list maps byte for byte onto the
  // record's fields after the cookie.
  std::vector<uint8_t> bytes = {0, 0, 0, 0};
  // The second format puts four more bytes between the cookie and the numbers.
  if (second_format) bytes.insert(bytes.end(), {0xFF, 0x00, 0x00, 0x01});
  bytes.insert(bytes.end(), numbers);
  return bytes;
}

TEST(StructureRecordFault, TellsASoundRecordFromEachDamage) {
  const std::vector<uint64_t> one = {1}, two = {1, 2}, none = {};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Segments that appear in the index's pages; the record must list each of them and no other.
    std::vector<uint64_t> pages;
    std::optional<std::string> fault;
  };
  // "two levels" reads as: 2 levels, 2 segments, write counter 4. Level 0 merges 0 and holds
  // segment 2 on pages 1 to 3; level 1 merges 0 and holds segment 1 on pages 4 to 9. "stale" lists
  // segment 1 alone while pages exist for 1 and 2, so segment 2 is reported as left out.
  const std::vector<Case> cases = {
      // levels 1, segments 1, write counter 10; level: 0 merging, 1 held; segment 1, pages 1..10.
      {"one segment", record({1, 1, 10, 0, 1, 1, 1, 10}), one, std::nullopt},
      {"second format", record({1, 1, 10, 0, 1, 1, 1, 10, 0, 0, 0, 0, 5}, true), one, std::nullopt},
      {"two levels", record({2, 2, 4, 0, 1, 2, 1, 3, 0, 1, 1, 4, 9}), two, std::nullopt},
      {"empty index", record({0, 0, 0}), none, std::nullopt},
      {"too short", {0, 0}, none, "is 2 bytes long, shorter than its first field"},
      {"cut", record({1, 1, 10, 0, 1, 1, 1}), one, "ends before its last field"},
      {"lengthened", record({1, 1, 10, 0, 1, 1, 1, 10, 0}), one, "holds 1 bytes past its last field"},
      {"miscounted", record({1, 2, 10, 0, 1, 1, 1, 10}), one, "counts 2 segments and lists 1"},
      {"over-merged", record({1, 1, 10, 2, 1, 1, 1, 10}), one, "says level 0 merges more segments than it holds"},
      {"pages backwards", record({1, 1, 10, 0, 1, 1, 9, 2}), one, "gives segment 1 a last page before its first"},
      {"segment twice", record({1, 2, 10, 0, 2, 1, 1, 2, 1, 3, 4}), two, "lists a segment twice"},
      {"emptied", record({0, 0, 0}), two, "leaves out the segments 1, 2 of the index's pages"},
      {"stale", record({1, 1, 10, 0, 1, 1, 1, 10}), two, "leaves out the segment 2 of the index's pages"},
      {"no pages", record({1, 2, 10, 0, 2, 1, 1, 2, 2, 3, 4}), one, "lists the segment 2, which has no pages"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(structure_record_fault(c.bytes, c.pages), c.fault) << c.name;
  }
}

// A table as the schema steps make search_index, in a file of its own.
struct FulltextFile {
  FulltextFile() {
    auto opened = open_managed_connection(dir.file("fts.db"));
    EXPECT_TRUE(opened.has_value());
    conn = std::move(*opened);
    exec("CREATE VIRTUAL TABLE search_index USING fts5(body, kind UNINDEXED, write_cursor UNINDEXED, "
         "tokenize = 'porter unicode61 remove_diacritics 2');");
  }
  void exec(const std::string& sql) {
    auto done = conn.execute_batch(sql);
    // ASSERT_TRUE returns only from exec, so a failed statement ends the helper while the test
    // runs on to its next check.
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }
  std::optional<std::string> refusal() {
    auto checked = refuse_damaged_fulltext_structure(conn, dir.file("fts.db"));
    if (checked) return std::nullopt;
    return describe_open_error(checked.error());
  }
  TempDir dir;
  // Declared after dir, so conn is destroyed first and the database closes before the folder is
  // removed.
  sql::Connection conn;
};

// Every shape FTS5 gives its index (many segments, merges, secure deletes that empty
// pages and segments, a rebuild) passes; a damaged record does not, and the rebuild the
// refusal names makes the index sound again.
TEST(FulltextStructureCheck, PassesWhatFts5WritesAndRefusesADamagedRecordUntilRebuilt) {
  FulltextFile file;
  EXPECT_EQ(file.refusal(), std::nullopt) << "an empty index";
  // A fixed seed makes the inserted bodies repeat from run to run; the rows deleted each round
  // come from SQLite's random() and do not.
  std::mt19937_64 random(58);
  static const char* const kWords[] = {"ledger", "harbour", "quartz", "meadow", "signal", "copper", "lantern"};
  int64_t next = 1;
  // Secure-delete turns on at round 10, merges run at rounds 5, 22, 39 and 56, optimize runs at
  // 40, and round 50 empties the table. The check thus sees many segments, merged and emptied
  // ones, and an empty index again.
  for (int round = 0; round < 60; ++round) {
    std::string batch = "BEGIN;";
    for (int i = 0; i < 40; ++i, ++next) {
      std::string body;
      for (int w = 0; w < 12; ++w) body += std::string(kWords[random() % 7]) + std::to_string(random() % 50) + " ";
      batch += "INSERT INTO search_index(body, kind, write_cursor) VALUES('" + body + "', 'note', " +
               std::to_string(next) + ");";
    }
    batch += "DELETE FROM search_index WHERE rowid IN (SELECT rowid FROM search_index ORDER BY random() LIMIT 25);";
    if (round == 10) batch += "INSERT INTO search_index(search_index, rank) VALUES('secure-delete', 1);";
    if (round % 17 == 5) batch += "INSERT INTO search_index(search_index, rank) VALUES('merge', 50);";
    if (round == 40) batch += "INSERT INTO search_index(search_index) VALUES('optimize');";
    if (round == 50) batch += "DELETE FROM search_index;";
    file.exec(batch + "COMMIT;");
    ASSERT_EQ(file.refusal(), std::nullopt) << "round " << round;
  }
  file.exec("INSERT INTO search_index(search_index) VALUES('rebuild');");
  ASSERT_EQ(file.refusal(), std::nullopt);

  // Overwrites one row of the index's data table with a few zero bytes, so the check must find a
  // damaged record.
  file.exec("UPDATE search_index_data SET block = x'00000000000000' WHERE id = 10;");
  auto refused = file.refusal();
  ASSERT_TRUE(refused.has_value());
  const std::string rebuild = "INSERT INTO search_index(search_index) VALUES('rebuild')";
  EXPECT_NE(refused->find(rebuild), std::string::npos) << *refused;
  file.exec(rebuild + ";");
  EXPECT_EQ(file.refusal(), std::nullopt);
  auto found = file.conn.query_int64("SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'ledger*'");
  ASSERT_TRUE(found.has_value());
  auto stored = file.conn.query_int64("SELECT COUNT(*) FROM search_index_content WHERE c0 LIKE '%ledger%'");
  ASSERT_TRUE(stored.has_value());
  // After the rebuild, a prefix query finds as many rows as a LIKE scan of the stored bodies, so
  // the rebuilt index covers every row holding the word.
  EXPECT_EQ(**found, **stored);
}

}  // namespace
}  // namespace korvane
