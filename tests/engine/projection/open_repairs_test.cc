/*
 * Tests the two repairs run at open: rebuilding the search index after a tokenizer upgrade, and
 * pruning vector rows that no owner row claims. Each repair records that it is done as a marker
 * row in _korvane_open_state, and the matching *_complete check reads that row back. The tests set
 * markers by hand, run each repair on a DerivedRowsTest database and check which rows survive. If
 * the marker write fails, the repair's own work must roll back with it. The last test uses a real
 * engine open, resets one marker and reopens to see that repair run again.
 */
#include "engine/projection/open_repairs.h"

#include <gtest/gtest.h>

#include "support/derived_rows_fixture.h"
#include "engine/projection/vector_bytes.h"
#include "engine/projection/vector_table.h"
#include "support/engine_fixture.h"
#include "support/heap_growth.h"

namespace korvane {
namespace {

using testing::DerivedRowsTest;

class OpenRepairs : public DerivedRowsTest {
 protected:
  // INSERT OR REPLACE lets each pass of a loop overwrite the value left by the pass before for the
  // same key; a failed ASSERT here ends only this void helper, not the calling test.
  void set_marker(std::string_view key, const std::string& value) {
    ASSERT_TRUE(conn().execute("INSERT OR REPLACE INTO _korvane_open_state(key, value) VALUES(?1, ?2)", key, value));
  }
};

TEST_F(OpenRepairs, OnlyAStoredOneMarksARepairDone) {
  // With no marker row yet, both checks report the repair as not done.
  EXPECT_FALSE(search_index_tokenizer_reproject_complete(conn()).value());
  EXPECT_FALSE(edge_vector_prune_complete(conn()).value());
  // Only the exact text "1" counts as done: "true", the empty string and "1" followed by a space
  // all read as not done.
  const std::pair<std::string, bool> cases[] = {{"1", true}, {"0", false}, {"true", false}, {"", false}, {"1 ", false}};
  for (const auto& [value, done] : cases) {
    set_marker(kTokenizerReprojectMarker, value);
    set_marker(kEdgeVectorPruneMarker, value);
    EXPECT_EQ(search_index_tokenizer_reproject_complete(conn()).value(), done) << value;
    EXPECT_EQ(edge_vector_prune_complete(conn()).value(), done) << value;
  }
  // Once the state table itself is gone, the tokenizer check reports done rather than an error.
  exec("DROP TABLE _korvane_open_state");
  EXPECT_TRUE(search_index_tokenizer_reproject_complete(conn()).value());
}

TEST_F(OpenRepairs, ReprojectionRebuildsNodeTextOfEveryRowAndNothingElse) {
  insert_node(1, "note", R"({"t":"first"})");
  insert_node(2, "note", R"({"t":"old"})", "active", 5);
  insert_node(3, "note", R"({"t":"gone"})", "deleted");
  insert_node(4, "topic", R"({"t":"hub"})", "active", std::nullopt, "graph");
  // Seeds rows the rebuild must leave alone (one attribute row and one terminal row) and makes the
  // index stale: search_index is emptied and search_index_v2 gets a row 99 that no node owns.
  exec("INSERT INTO canonical_attributes(write_cursor, attr_name, attr_value) VALUES(1, 'a', 'x');"
       "INSERT INTO _korvane_projection_terminal(write_cursor, state) VALUES(1, 'up_to_date');"
       "DELETE FROM search_index; INSERT INTO search_index_v2(rowid, body) SELECT 99, 'stale'");
  ASSERT_TRUE(reproject_search_index_after_tokenizer_upgrade(conn()));
  // Both index tables end with exactly one row per node, 4 in all, so the deleted node and the
  // node with the other fields are indexed too.
  for (const char* table : {"search_index", "search_index_v2"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 4) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index_v2 WHERE rowid = 99"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_attributes"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_terminal"), 1);
  EXPECT_TRUE(search_index_tokenizer_reproject_complete(conn()).value());
}

// The re-projection walks every node row of a file once: the memory it holds must not grow
// with the file (here 48 MB of bodies, far above the bound).
TEST_F(OpenRepairs, ReprojectionHoldsNoMemoryInProportionToTheRows) {
  // The re-projection writes as much text as it reads, in one transaction.
  if (testing::on_own_page_cache()) GTEST_SKIP() << "the own page cache holds a transaction's pages in memory";
  // 12000 nodes padded with 4000 bytes each make the 48 MB of bodies; peak heap growth during the
  // repair must stay under 16 << 20 bytes, which is 16 MiB, a third of the bodies' size.
  insert_padded_nodes(12000, 4000);
  const size_t growth = testing::peak_heap_growth(
      conn(), [this] { ASSERT_TRUE(reproject_search_index_after_tokenizer_upgrade(conn()).has_value()); });
  EXPECT_LT(growth, size_t{16} << 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index_v2"), 12000);
}

TEST_F(OpenRepairs, PruneDeletesOnlyVectorRowsWithoutAnOwner) {
  ASSERT_TRUE(ensure_vector_partition(conn(), 8));
  const std::vector<uint8_t> embedding = encode_vector_bytes(std::vector<float>(8, 0.5f));
  for (int64_t rowid : {10, 11, 12}) {
    ASSERT_TRUE(conn().execute(
        "INSERT INTO vector_default(rowid, embedding, embedding_bin, source_type, kind, created_at, status, live) "
        "VALUES(?1, ?2, vec_quantize_binary(?2), 'note', 'note', 0, '', 1)",
        rowid, embedding));
  }
  // Only rowid 11 has an owner entry in _korvane_vector_rows, so rows 10 and 12 are orphans;
  // group_concat over the single survivor yields "11", which count reads as 11.
  exec("INSERT INTO _korvane_vector_rows(kind, write_cursor) VALUES('note', 11)");
  ASSERT_TRUE(prune_orphaned_edge_vectors(conn()));
  EXPECT_EQ(count("SELECT group_concat(rowid) FROM vector_default"), 11);
  EXPECT_TRUE(edge_vector_prune_complete(conn()).value());
}

TEST_F(OpenRepairs, AFailedRepairLeavesNoMarkerAndNoChange) {
  insert_node(1, "note", R"({"t":"first"})");
  // The marker cannot be written: the work before it is rolled back with it.
  exec("INSERT INTO search_index_v2(rowid, body) VALUES(7, 'kept')");
  // The trigger aborts every insert into the state table, so the final marker write of each repair
  // fails.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON _korvane_open_state BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(reproject_search_index_after_tokenizer_upgrade(conn()));
  EXPECT_FALSE(search_index_tokenizer_reproject_complete(conn()).value());
  // Row 7 is still present, which shows that the rebuild's rewrite of search_index_v2 was rolled
  // back together with the marker.
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index_v2 WHERE rowid = 7"), 1);
  EXPECT_FALSE(prune_orphaned_edge_vectors(conn()));
  EXPECT_FALSE(edge_vector_prune_complete(conn()).value());
}

class RepairsAtOpen : public testing::EngineTest {};

TEST_F(RepairsAtOpen, ANewDatabaseRunsBothRepairsOnceAndAResetMarkerRunsAgain) {
  // A freshly created engine has already run both repairs and stored "1" under each key.
  EXPECT_EQ(text("SELECT value FROM _korvane_open_state WHERE key = 'search_index_tokenizer_reproject_complete'"), "1");
  EXPECT_EQ(text("SELECT value FROM _korvane_open_state WHERE key = 'tc33_edge_vector_prune_complete'"), "1");
  ASSERT_TRUE(write({testing::make_node("note", R"({"t":"a"})")}));
  engine->close();
  {
    // A separate connection, opened after close, resets the marker to "0" and empties
    // search_index, so the next open finds the repair undone and must rebuild the one node's index
    // row.
    auto conn = open_managed_connection(dir.file("mem.db"));
    ASSERT_TRUE(conn->execute_batch(
        "UPDATE _korvane_open_state SET value = '0' WHERE key = 'search_index_tokenizer_reproject_complete';"
        "DELETE FROM search_index;"));
  }
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index"), 1);
  EXPECT_EQ(text("SELECT value FROM _korvane_open_state WHERE key = 'search_index_tokenizer_reproject_complete'"), "1");
}

}  // namespace
}  // namespace korvane
