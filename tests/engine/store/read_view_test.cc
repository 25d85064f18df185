/*
 * Checks the SQL filter fragments that ReadView and its helper functions append to a WHERE clause,
 * first as exact strings and then by running them against a small table. Each of the three include
 * flags drops exactly one clause: superseded rows, rows not in the 'active' state, or the validity
 * window tied to a numbered parameter. The second test gives each row one reason to be hidden and
 * checks which ids each view lets through. It also checks that a view without an instant reads the
 * clock once.
 */
#include "engine/store/read_view.h"

#include <gtest/gtest.h>

#include "engine/store/connection_setup.h"
#include "support/test_support.h"

namespace korvane {
namespace {

TEST(ReadView, ClausesOfEveryCombination) {
  // A row is inside the window when its start is at or before the instant and its end is strictly
  // after it; NULL on either side leaves that side open.
  const std::string validity =
      " AND (canonical_nodes.valid_from IS NULL OR canonical_nodes.valid_from <= ?2) AND "
      "(canonical_nodes.valid_until IS NULL OR canonical_nodes.valid_until > ?2)";
  const std::string superseded = " AND canonical_nodes.superseded_at IS NULL";
  const std::string state = " AND canonical_nodes.state = 'active'";
  struct Case {
    bool superseded, inactive, out_of_window;
    std::string expected;
  };
  // Setting one flag drops one clause, and the clauses left keep the order superseded, state,
  // validity. Setting all three gives an empty fragment.
  const Case cases[] = {
      {false, false, false, superseded + state + validity},
      {true, false, false, state + validity},
      {false, true, false, superseded + validity},
      {false, false, true, superseded + state},
      {true, true, true, ""},
  };
  for (const Case& c : cases) {
    ReadView view{std::nullopt, c.superseded, c.inactive, c.out_of_window};
    EXPECT_EQ(view.node_sql("canonical_nodes", 2), c.expected);
  }
  // A default view hides all three kinds and uses the table name and parameter number it is given.
  EXPECT_EQ(ReadView{}.node_sql("n", 5),
            " AND n.superseded_at IS NULL AND n.state = 'active' AND (n.valid_from IS NULL OR n.valid_from <= ?5) "
            "AND (n.valid_until IS NULL OR n.valid_until > ?5)");
  EXPECT_EQ(ReadView::existence_sql(true, false, "x"), " AND x.state = 'active'");
  // Without a number the edge clause uses ?2, and it keeps an edge only while t_invalid is
  // strictly after the instant.
  EXPECT_EQ(edge_validity_sql("ce"), " AND (ce.t_invalid IS NULL OR ce.t_invalid > ?2)");
  EXPECT_EQ(edge_validity_sql("ce", 1), " AND (ce.t_invalid IS NULL OR ce.t_invalid > ?1)");
  EXPECT_EQ((FrozenView{10, false}.validity_sql()), validity);
  EXPECT_EQ((FrozenView{10, true}.validity_sql()), "");
}

TEST(ReadView, ClausesSelectTheRowsTheViewAllows) {
  testing::TempDir dir;
  auto conn = open_managed_connection(dir.file("rows.db"));
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->execute_batch(R"sql(
    CREATE TABLE canonical_nodes(id TEXT, superseded_at INTEGER, state TEXT, valid_from INTEGER, valid_until INTEGER);
    INSERT INTO canonical_nodes VALUES
      ('current', NULL, 'active', NULL, NULL),
      ('old', 5, 'active', NULL, NULL),
      ('pending', NULL, 'pending', NULL, NULL),
      ('deleted', NULL, 'deleted', NULL, NULL),
      ('from100', NULL, 'active', 100, NULL),
      ('until100', NULL, 'active', NULL, 100),
      ('window', NULL, 'active', -10, 10);
  )sql"));
  // The leading WHERE 1 lets the fragment, which begins with AND, be appended as it is;
  // group_concat in rowid order turns the visible ids into one comma list.
  auto visible = [&](const ReadView& view) {
    std::string sql = "SELECT group_concat(id, ',') FROM (SELECT id FROM canonical_nodes WHERE 1" +
                      view.node_sql("canonical_nodes", 1) + " ORDER BY rowid)";
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt.has_value());
    // Only the window clause has a parameter, so ?1 is bound just when that clause is present.
    if (!view.include_out_of_window) {
      EXPECT_TRUE(stmt->bind_int64(1, view.instant()));
    }
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_optional_text(0).value_or("");
  };
  // At 100, 'from100' has started and 'until100' has ended; at 99 it is the other way round.
  // 'window' runs from -10 to 10, so it shows at 0 and -5 but not at 10, because its end is
  // exclusive.
  EXPECT_EQ(visible(ReadView{100, false, false, false}), "current,from100");
  EXPECT_EQ(visible(ReadView{99, false, false, false}), "current,until100");
  EXPECT_EQ(visible(ReadView{0, false, false, false}), "current,until100,window");
  EXPECT_EQ(visible(ReadView{-5, false, false, false}), "current,until100,window");
  EXPECT_EQ(visible(ReadView{10, false, false, false}), "current,until100");
  // With superseded and inactive rows included, 'old', 'pending' and 'deleted' come back, while
  // the window at 0 still hides 'from100'.
  EXPECT_EQ(visible(ReadView{0, true, true, false}), "current,old,pending,deleted,until100,window");
  EXPECT_EQ(visible(ReadView{std::nullopt, false, false, true}), "current,from100,until100,window");
  // The counter rises by exactly one over the whole query, so a view without an instant takes its
  // instant from the clock once.
  uint64_t reads = CLOCK_READS.load();
  EXPECT_EQ(visible(ReadView{}), "current,from100");  // now is far past 100
  EXPECT_EQ(CLOCK_READS.load(), reads + 1);
}

}  // namespace
}  // namespace korvane
