/*
 * Tests the table of row-owned projections and the three ways of removing one write cursor's rows:
 * a whole erasure, a delete per entry, and a purge that takes only attribute rows. The fixture
 * seeds cursors 5 and 6 with the same rows, plus one edge full-text row for cursor 6, so each test
 * can check that work on one cursor leaves the other's counts alone. owned_rows sums a COUNT over
 * every entry's table and key column, which makes it the yardstick for both the expected totals
 * and what remains after each delete.
 */
#include "engine/projection/row_owned_projection.h"

#include <gtest/gtest.h>

#include "support/derived_rows_fixture.h"
#include "engine/projection/vector_table.h"

namespace korvane {
namespace {

using testing::DerivedRowsTest;

// Two vector-indexed node cursors (5 and 6), each with every kind of owned row: two
// full-text rows, an edge full-text row (for 6 only), a vector row, a sidecar row, a
// terminal row, two attribute rows and one attribute full-text row.
class RowOwnedProjectionTest : public DerivedRowsTest {
 protected:
  void SetUp() override {
    DerivedRowsTest::SetUp();
    // The partition has to exist before the vector_default insert below, and dimension 8 matches
    // the eight-float literal written into it.
    ASSERT_TRUE(ensure_vector_partition(conn(), 8).has_value());
    // The cursor value is also used as the vector row's rowid, so each cursor owns exactly one row
    // in every table it touches.
    for (int64_t c : {5, 6}) {
      std::string k = std::to_string(c);
      exec("INSERT INTO search_index(body, kind, write_cursor) VALUES('b', 'note', " + k + ")");
      exec("INSERT INTO search_index_v2(kind, body, status, write_cursor) VALUES('note', 'b', '', " + k + ")");
      exec("INSERT INTO vector_default(rowid, embedding, embedding_bin, source_type, kind, created_at, status, live) "
           "VALUES(" + k + ", vec_f32('[1,2,3,4,5,6,7,8]'), vec_quantize_binary(vec_f32('[1,2,3,4,5,6,7,8]')), "
           "'note', 'note', 1, '', 1)");
      exec("INSERT INTO _korvane_vector_rows(rowid, kind, write_cursor) VALUES(" + k + ", 'note', " + k + ")");
      exec("INSERT INTO _korvane_projection_terminal(write_cursor, state) VALUES(" + k + ", 'up_to_date')");
      // Two attribute rows per cursor, which is why canonical_attributes contributes 2 to every
      // total below.
      exec("INSERT INTO canonical_attributes(write_cursor, attr_name, attr_value) VALUES(" + k + ", 'a', 'x'), (" +
           k + ", 'b', 'y')");
      exec("INSERT INTO property_search_index(attr_value, attr_name, write_cursor) VALUES('x', 'a', " + k + ")");
    }
    // Only cursor 6 gets an edge full-text row, so its total is 9 against cursor 5's 8, and that
    // difference is what separates row counts from table counts.
    exec("INSERT INTO search_index_edges(body, kind, write_cursor) VALUES('e', 'rel', 6)");
  }

  // Counts what every listed entry would delete for a cursor by building a COUNT from the entry's
  // table and key column; with this fixture that is 1+1+0+1+1+1+2+1 = 8 for cursor 5 and 9 for
  // cursor 6.
  int64_t owned_rows(int64_t cursor) {
    int64_t total = 0;
    for (const RowOwnedProjection& entry : row_owned_projections()) {
      total += count("SELECT COUNT(*) FROM " + std::string(entry.table) + " WHERE " + std::string(entry.key_column) +
                     " = " + std::to_string(cursor));
    }
    return total;
  }
};

TEST_F(RowOwnedProjectionTest, EraseCountsRowsNotTablesAndLeavesOtherCursorsAlone) {
  ASSERT_EQ(owned_rows(5), 8);
  auto erased = erase_row_projections(conn(), 5);
  ASSERT_TRUE(erased.has_value());
  // The result is the number of rows deleted across all tables, not the number of tables visited;
  // for cursor 5 both are 8, which is why cursor 6's 9 is checked next.
  EXPECT_EQ(*erased, 8u);
  EXPECT_EQ(owned_rows(5), 0);
  EXPECT_EQ(owned_rows(6), 9);
  EXPECT_EQ(erase_row_projections(conn(), 6).value(), 9u);
  // A repeated erase finds nothing and reports zero rather than failing.
  EXPECT_EQ(erase_row_projections(conn(), 6).value(), 0u);
}

TEST_F(RowOwnedProjectionTest, EachEntryDeletesOnlyItsOwnTable) {
  const std::pair<std::string_view, uint64_t> expected[] = {
      {"search_index", 1},         {"search_index_v2", 1},
      {"search_index_edges", 1},   {"vector_default", 1},
      {"_korvane_vector_rows", 1}, {"_korvane_projection_terminal", 1},
      {"canonical_attributes", 2}, {"property_search_index", 1},
  };
  // The expected array also pins the order of the entries, since index i of both arrays is
  // compared.
  auto entries = row_owned_projections();
  ASSERT_EQ(entries.size(), std::size(expected));
  int64_t left = owned_rows(6);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].table, expected[i].first);
    auto deleted = delete_row_owned_projection(conn(), entries[i], 6);
    ASSERT_TRUE(deleted.has_value()) << entries[i].table;
    EXPECT_EQ(*deleted, expected[i].second) << entries[i].table;
    // Keeps a running remainder: after search_index 9-1 = 8 rows are left for cursor 6, and
    // canonical_attributes takes two at once.
    left -= static_cast<int64_t>(expected[i].second);
    EXPECT_EQ(owned_rows(6), left) << entries[i].table;
    // A second delete finds nothing.
    EXPECT_EQ(delete_row_owned_projection(conn(), entries[i], 6).value(), 0u);
  }
  // Deleting every entry for cursor 6 touched none of cursor 5's eight rows.
  EXPECT_EQ(owned_rows(5), 8);
}

TEST_F(RowOwnedProjectionTest, PurgeTakesOnlyTheAttributeRows) {
  // The purge removes the two canonical_attributes rows and the one property_search_index row: 2 +
  // 1 = 3.
  EXPECT_EQ(purge_row_projections_for_cursor_in(conn(), 5).value(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_attributes WHERE write_cursor = 5"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM property_search_index WHERE write_cursor = 5"), 0);
  EXPECT_EQ(owned_rows(5), 5);  // full-text, vector, sidecar and terminal rows stay
  EXPECT_EQ(purge_row_projections_for_cursor_in(conn(), 5).value(), 0u);
}

TEST_F(RowOwnedProjectionTest, TheFirstFailureStopsTheErasure) {
  // Dropping vector_default makes the fourth entry fail, after search_index and before
  // _korvane_vector_rows in the entry order.
  exec("DROP TABLE vector_default");
  auto erased = erase_row_projections(conn(), 5);
  // The erasure returns an error instead of a partial count once an entry fails.
  ASSERT_FALSE(erased.has_value());
  // The tables before the failing one were cleared, the ones after it were not reached.
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index WHERE write_cursor = 5"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_vector_rows WHERE write_cursor = 5"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_attributes WHERE write_cursor = 5"), 2);
}

}  // namespace
}  // namespace korvane
