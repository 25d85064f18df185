/*
 * Checks the projection cursor, a watermark kept as decimal text under the key projection_cursor
 * in _korvane_open_state. advance_projection_cursor starts from the stored value, steps to each
 * next cursor that has a row in _korvane_projection_terminal, stores where it stopped and returns
 * that value; load_projection_cursor reads the key back and terminal_state_for_cursor reports one
 * cursor's state.
 */
#include "engine/projection/projection_cursor.h"

#include <gtest/gtest.h>

#include "support/derived_rows_fixture.h"

namespace korvane {
namespace {

using testing::DerivedRowsTest;

class ProjectionCursorTest : public DerivedRowsTest {
 protected:
  // Defaults to the up-to-date state; the assertion fails the test when the row cannot be
  // inserted.
  void terminal(int64_t cursor, std::string_view state = kTerminalUpToDate) {
    ASSERT_TRUE(insert_terminal_row(conn(), cursor, state).has_value());
  }
  // Writes the key's text directly, so values that store_projection_cursor would never write can
  // be read back.
  void store_raw(const std::string& value) {
    ASSERT_TRUE(conn()
                    .execute("INSERT OR REPLACE INTO _korvane_open_state(key, value) VALUES('projection_cursor', ?1)",
                             value)
                    .has_value());
  }
};

TEST_F(ProjectionCursorTest, AdvanceStopsAtTheFirstCursorWithoutATerminalRow) {
  struct Step {
    std::vector<int64_t> new_terminals;
    uint64_t expected;
  };
  // Terminal rows 1, 2 and 4: the watermark stops at 2 until 3 arrives, then jumps to 4.
  const Step steps[] = {
      {{}, 0},
      {{1, 2, 4}, 2},
      {{}, 2},
      {{3}, 4},
      {{6}, 4},
      {{5}, 6},
  };
  for (const Step& step : steps) {
    // Odd cursors get failed rows and even ones up-to-date rows, so a failed row also lets the
    // cursor pass.
    for (int64_t cursor : step.new_terminals) terminal(cursor, cursor % 2 ? kTerminalFailed : kTerminalUpToDate);
    auto advanced = advance_projection_cursor(conn());
    ASSERT_TRUE(advanced.has_value());
    EXPECT_EQ(*advanced, step.expected);
    EXPECT_EQ(load_projection_cursor(conn()).value(), step.expected);
    // The key is written also when the cursor did not move.
    EXPECT_EQ(text("SELECT value FROM _korvane_open_state WHERE key = 'projection_cursor'"),
              std::to_string(step.expected));
  }
}

TEST_F(ProjectionCursorTest, AdvanceStartsFromTheStoredCursor) {
  ASSERT_TRUE(store_projection_cursor(conn(), 10).has_value());
  terminal(3);  // below the stored cursor: irrelevant
  terminal(11);
  terminal(12);
  // Counting from 11, rows 11 and 12 exist and 13 does not, so the cursor stops at 12.
  EXPECT_EQ(advance_projection_cursor(conn()).value(), 12u);
}

TEST_F(ProjectionCursorTest, AdvanceBeyondTheSignedRangeDoesNotOverflow) {
  // From UINT64_MAX there is no next cursor, and the stored value comes back unchanged.
  ASSERT_TRUE(store_projection_cursor(conn(), UINT64_MAX).has_value());
  EXPECT_EQ(advance_projection_cursor(conn()).value(), UINT64_MAX);
  ASSERT_TRUE(store_projection_cursor(conn(), INT64_MAX - 1).has_value());
  terminal(INT64_MAX);
  EXPECT_EQ(advance_projection_cursor(conn()).value(), static_cast<uint64_t>(INT64_MAX));
}

TEST_F(ProjectionCursorTest, StoredValuesThatAreNotUnsignedDecimalsReadAsZero) {
  EXPECT_EQ(load_projection_cursor(conn()).value(), 0u);  // missing key
  // Only digits with at most a leading plus are read; leading zeros are accepted, surrounding
  // spaces are not, and one past UINT64_MAX reads as 0 instead of wrapping.
  const std::pair<std::string, uint64_t> cases[] = {
      {"abc", 0},
      {"-5", 0},
      {"", 0},
      {"+", 0},
      {" 7", 0},
      {"7 ", 0},
      {"+7", 7},
      {"0042", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
  };
  for (const auto& [stored, expected] : cases) {
    store_raw(stored);
    EXPECT_EQ(load_projection_cursor(conn()).value(), expected) << "stored '" << stored << "'";
  }
}

TEST_F(ProjectionCursorTest, TheFirstTerminalRowOfACursorWins) {
  EXPECT_EQ(terminal_state_for_cursor(conn(), 3).value(), std::nullopt);
  terminal(3, kTerminalFailed);
  // The second insert for cursor 3 neither replaces nor adds a row.
  terminal(3, kTerminalUpToDate);
  EXPECT_EQ(terminal_state_for_cursor(conn(), 3).value(), "failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_terminal"), 1);
}

TEST_F(ProjectionCursorTest, FailuresAreReturned) {
  // Without the terminal table each call returns an error instead of acting as if no rows exist.
  exec("DROP TABLE _korvane_projection_terminal");
  EXPECT_FALSE(terminal_state_for_cursor(conn(), 1).has_value());
  EXPECT_FALSE(insert_terminal_row(conn(), 1, kTerminalUpToDate).has_value());
  EXPECT_FALSE(advance_projection_cursor(conn()).has_value());
}

}  // namespace
}  // namespace korvane
