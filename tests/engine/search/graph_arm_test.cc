// The graph arm's seed pass under a selective filter: one read of the ranking serves the
// seeds that pass the filter and the best seeds of all, and the filter is checked on a
// bounded number of matching rows, however many rows match.
#include "engine/search/graph_arm.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/derived_rows_fixture.h"

namespace korvane {
namespace {

using testing::DerivedRowsTest;
using testing::kFilterable;

constexpr int64_t kRows = 3000;

class GraphArmSeeds : public DerivedRowsTest {
 protected:
  void SetUp() override {
    DerivedRowsTest::SetUp();
    declare("topic", {kFilterable});
    exec("BEGIN");
    for (int64_t c = 1; c <= kRows; ++c) {
      // Two rows pass the filter: node 500, tied with the others (which rank by write
      // cursor), and node 3000, whose longer body ranks it last.
      const bool rare = c == 500 || c == kRows;
      insert_node(c, "note", "alpha note " + std::to_string(c) + (c == kRows ? " with several more words" : ""));
      ASSERT_TRUE(conn().execute(
          "INSERT INTO canonical_attributes(write_cursor, attr_name, attr_value) VALUES(?1, 'topic', ?2)", c,
          std::string(rare ? "rare" : "common")));
    }
    exec("UPDATE canonical_nodes SET logical_id = 'n' || write_cursor");
    exec("INSERT INTO search_index(body, kind, write_cursor) SELECT body, kind, write_cursor FROM canonical_nodes");
    exec("COMMIT");
  }

  // How many times the connection ran the statements whose text holds `fragment`.
  int runs_of(const std::string& fragment) {
    int runs = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn().raw(), nullptr); s != nullptr; s = sqlite3_next_stmt(conn().raw(), s)) {
      if (std::string(sqlite3_sql(s)).find(fragment) != std::string::npos) {
        runs += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0);
      }
    }
    return runs;
  }
};

TEST_F(GraphArmSeeds, ASelectiveFilterIsCheckedOnABoundedHeadInOneReadOfTheRanking) {
  SearchFilter rare;
  rare.attributes = {{"topic", "rare"}};
  auto out = bfs_graph_arm_candidates(conn(), {}, "\"alpha\"", FrozenView{0, true}, &rare, false);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_LE(runs_of("FROM canonical_attributes WHERE write_cursor = ?1"),
            static_cast<int>(kGraphFilteredSeedScan) + 2 * kGraphSeedRows);
  EXPECT_EQ(runs_of("si.rank MATCH"), 1);
  // Node 500 passes within the bounded head and seeds; node 3000 passes past it.
  ASSERT_EQ(out->hits.size(), 1u);
  EXPECT_EQ(out->hits[0].id, "n500");
  EXPECT_EQ(out->stats.seeds, 11u);  // the ten best rows and node 500
}

}  // namespace
}  // namespace korvane
