/*
 * Tests `project_canonical_node_row`, which writes the derived rows for one canonical node at a
 * write cursor and returns whether the node owes a vector, together with the enrolment helpers it
 * relies on. The fixture enrols "note" for vectors and declares "topic" filterable, so the cases
 * differ only by kind, row kind, re-projection and activity. Each case checks both full-text
 * tables, the attribute row, the terminal row and the projection state. Further tests cover the
 * status column, a failing enrolment lookup, storage failures and the mapping of kinds to source
 * types.
 */
#include "engine/projection/node_projection.h"

#include <gtest/gtest.h>

#include "support/derived_rows_fixture.h"
#include "engine/projection/vector_enrolment.h"

namespace korvane {
namespace {

using testing::DerivedRowsTest;
using testing::kFilterable;

// "note" is enrolled for vectors, "memo" is not; one filterable projection "topic".
class NodeProjectionTest : public DerivedRowsTest {
 protected:
  // Enrols "note" under the "default" profile before each test; "memo" stays unenrolled.
  void SetUp() override {
    DerivedRowsTest::SetUp();
    exec("INSERT INTO _korvane_vector_kinds(kind, profile, created_at) VALUES('note', 'default', 0)");
    declare("topic", {kFilterable});
  }

  // Counts the rows of `table` at one cursor, which is put into the SQL text.
  int64_t rows_of(const std::string& table, int64_t cursor) {
    return count("SELECT COUNT(*) FROM " + table + " WHERE write_cursor = " + std::to_string(cursor));
  }
};

TEST_F(NodeProjectionTest, RowsWrittenForEachKindOfCall) {
  struct Case {
    const char* label;
    std::string kind;
    std::string row_kind;
    bool reproject_only;
    bool active;
    bool owes_vector;
    bool attributes;
    bool terminal;
    bool pending_state;
  };
  // Both full-text rows are written in every case. A vector is owed only for an enrolled kind
  // whose row kind is not "graph", and "chunk" and "coverage" count like "leaf". Outside
  // re-projection, an attribute row needs an active node, an owed vector gives a projection-state
  // row, and no owed vector gives a terminal row.
  const Case cases[] = {
      {"active, not enrolled", "memo", "leaf", false, true, false, true, true, false},
      {"pending, not enrolled", "memo", "leaf", false, false, false, false, true, false},
      {"active, enrolled", "note", "leaf", false, true, true, true, false, true},
      {"pending, enrolled", "note", "leaf", false, false, true, false, false, true},
      {"coverage, enrolled", "note", "coverage", false, true, true, true, false, true},
      {"graph, enrolled", "note", "graph", false, true, false, true, true, false},
      {"other row kind counts as leaf", "note", "chunk", false, true, true, true, false, true},
      {"re-projection, enrolled", "note", "leaf", true, true, true, false, false, false},
      {"re-projection, not enrolled", "memo", "leaf", true, true, false, false, false, false},
      {"re-projection, graph", "note", "graph", true, true, false, false, false, false},
  };
  int64_t cursor = 0;
  for (const Case& c : cases) {
    ++cursor;
    SCOPED_TRACE(c.label);
    // The state is cleared for each case, so a kind's single state row cannot carry a cursor from
    // an earlier case.
    exec("DELETE FROM _korvane_projection_state");
    auto owes = project_canonical_node_row(conn(), cursor, c.kind, R"({"topic":"cats"})", c.row_kind,
                                           c.reproject_only, c.active);
    ASSERT_TRUE(owes.has_value()) << owes.error().message;
    EXPECT_EQ(*owes, c.owes_vector);
    EXPECT_EQ(rows_of("search_index", cursor), 1);
    EXPECT_EQ(rows_of("search_index_v2", cursor), 1);
    EXPECT_EQ(rows_of("canonical_attributes", cursor), c.attributes ? 1 : 0);
    EXPECT_EQ(rows_of("_korvane_projection_terminal", cursor), c.terminal ? 1 : 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_state WHERE last_enqueued_cursor = " +
                    std::to_string(cursor)),
              c.pending_state ? 1 : 0);
  }
  // Every terminal row written across the cases is up_to_date.
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_terminal WHERE state <> 'up_to_date'"), 0);
}

TEST_F(NodeProjectionTest, ProjectionStateKeepsTheLatestCursorOfTheKind) {
  // Two calls for one kind leave a single state row that holds the later cursor, 7; its updated_at
  // reads 0 here.
  for (int64_t cursor : {3, 7}) {
    ASSERT_TRUE(project_canonical_node_row(conn(), cursor, "note", "{}", "leaf", false, true).value());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_state"), 1);
  EXPECT_EQ(count("SELECT last_enqueued_cursor FROM _korvane_projection_state WHERE kind = 'note'"), 7);
  EXPECT_EQ(count("SELECT updated_at FROM _korvane_projection_state WHERE kind = 'note'"), 0);
}

TEST_F(NodeProjectionTest, StatusColumnTakesTheTopLevelStatusOfAJsonBody) {
  // Only a top-level "status" key of a JSON object fills the status column; nested keys, plain
  // text, arrays and empty bodies give an empty status, while search_index keeps the body exactly
  // as given.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":"open","x":1})", "open"},
      {R"({"x":{"status":"nested"}})", ""},
      {"status: open", ""},
      {R"(["status"])", ""},
      {"", ""},
  };
  int64_t cursor = 100;
  for (const auto& [body, status] : cases) {
    ++cursor;
    ASSERT_TRUE(project_canonical_node_row(conn(), cursor, "memo", body, "leaf", false, true).has_value());
    EXPECT_EQ(text("SELECT status FROM search_index_v2 WHERE write_cursor = " + std::to_string(cursor)), status)
        << body;
    EXPECT_EQ(text("SELECT body FROM search_index WHERE write_cursor = " + std::to_string(cursor)), body);
  }
}

TEST_F(NodeProjectionTest, AFailingEnrolmentLookupCountsAsNotIndexed) {
  // Without the enrolment table the lookup fails, yet projection treats the kind as unenrolled,
  // owes no vector and marks the row up_to_date instead of failing.
  exec("DROP TABLE _korvane_vector_kinds");
  EXPECT_FALSE(kind_is_vector_indexed(conn(), "note").has_value());
  auto owes = project_canonical_node_row(conn(), 1, "note", "{}", "leaf", false, true);
  ASSERT_TRUE(owes.has_value());
  EXPECT_FALSE(*owes);
  EXPECT_EQ(text("SELECT state FROM _korvane_projection_terminal WHERE write_cursor = 1"), "up_to_date");
}

TEST_F(NodeProjectionTest, StorageFailuresAreReturned) {
  // A missing attribute table fails a normal projection, while a missing search_index_v2 fails
  // even a re-projection.
  exec("DROP TABLE canonical_attributes");
  EXPECT_FALSE(project_canonical_node_row(conn(), 1, "memo", R"({"topic":"x"})", "leaf", false, true).has_value());
  // A re-projection does not touch the attribute tables.
  EXPECT_TRUE(project_canonical_node_row(conn(), 2, "memo", R"({"topic":"x"})", "leaf", true, true).has_value());
  exec("DROP TABLE search_index_v2");
  EXPECT_FALSE(project_canonical_node_row(conn(), 3, "memo", "{}", "leaf", true, true).has_value());
}

TEST(VectorEnrolment, SourceTypesOfKinds) {
  // The mapping is exact and case-sensitive, and "doc" maps to "article"; an unknown kind gives a
  // StorageError with empty text.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"email", "email"},     {"article", "article"}, {"paper", "paper"},   {"meeting", "meeting"},
      {"note", "note"},       {"todo", "todo"},       {"doc", "article"},   {"edge_fact", "edge_fact"},
      {"Note", std::nullopt}, {"", std::nullopt},     {"note ", std::nullopt}, {"memo", std::nullopt},
  };
  for (const auto& [kind, expected] : cases) {
    auto resolved = resolve_source_type(kind);
    if (expected) {
      ASSERT_TRUE(resolved.has_value()) << kind;
      EXPECT_EQ(*resolved, *expected);
    } else {
      ASSERT_FALSE(resolved.has_value()) << kind;
      EXPECT_EQ(resolved.error().code(), ErrorCode::StorageError);
      EXPECT_EQ(resolved.error().text(), "");
    }
  }
}

// Only an exact enrolment row counts, so "Note" does not match "note".
TEST_F(NodeProjectionTest, KindIsVectorIndexedOnlyWithAnEnrolmentRow) {
  EXPECT_TRUE(kind_is_vector_indexed(conn(), "note").value());
  EXPECT_FALSE(kind_is_vector_indexed(conn(), "memo").value());
  EXPECT_FALSE(kind_is_vector_indexed(conn(), "Note").value());
}

}  // namespace
}  // namespace korvane
