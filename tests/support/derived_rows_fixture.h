// A migrated database for the tests of the derived rows (projection rows, cursors, the
// vector table, the registry and attribute projections), with small helpers to write
// canonical rows and declarations.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/projection/projection_registry.h"
#include "support/open_database.h"
#include "support/test_support.h"

namespace korvane::testing {

// Each test gets its own database file in a fresh temporary directory, opened and migrated by
// open_database in SetUp; all helpers go through the writer connection of that database.
class DerivedRowsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the body never runs with db_ left
  // empty.
  void SetUp() override {
    auto opened = open_database(dir_.file("mem.db"));
    ASSERT_TRUE(opened.has_value()) << describe_open_error(opened.error());
    db_.emplace(std::move(*opened));
  }

  sql::Connection& conn() { return db_->opened.writer; }

  void exec(const std::string& sql) {
    auto done = conn().execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }

  // Returns -1 both when the query fails and when it yields SQL NULL, e.g. max() over an empty
  // table; only the failure also records a test failure.
  int64_t count(const std::string& sql) {
    auto value = conn().query_int64(sql);
    EXPECT_TRUE(value.has_value()) << sql << ": " << value.error().message;
    return value.has_value() ? value->value_or(-1) : -1;
  }

  // As with count, std::nullopt stands for both a failed query and a NULL result.
  std::optional<std::string> text(const std::string& sql) {
    auto value = conn().query_text(sql);
    EXPECT_TRUE(value.has_value()) << sql << ": " << value.error().message;
    return value.has_value() ? *value : std::nullopt;
  }

  // The ASSERT below returns only from this helper; a caller that must stop after a failed insert
  // has to check for a fatal failure itself.
  void insert_node(int64_t cursor, const std::string& kind, const std::string& body,
                   const std::string& state = "active", std::optional<int64_t> superseded_at = std::nullopt,
                   const std::string& row_kind = "leaf") {
    auto done = conn().execute(
        "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, row_kind, state, superseded_at) "
        "VALUES(?1, ?2, ?3, 'test', ?4, ?5, ?6)",
        cursor, kind, body, row_kind, state, superseded_at);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // Active current nodes with cursors 1..count, each body {"price":<cursor>,"pad":"00..."}
  // with a pad of `pad_bytes` characters.
  void insert_padded_nodes(int64_t count, int64_t pad_bytes) {
    // The recursive CTE yields 1..count; hex(zeroblob(?2 / 2)) makes two characters per zero byte
    // with integer division, so pad_bytes 7 gives a six-character pad. Columns not listed take the
    // table's defaults.
    auto done = conn().execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id) "
        "SELECT i, 'note', json_object('price', i, 'pad', hex(zeroblob(?2 / 2))), 'test' FROM n",
        count, pad_bytes);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  void declare(const std::string& name, ProjectionRoles roles, bool fts = false,
               std::optional<std::vector<std::string>> source = std::nullopt, bool vector = false) {
    StoredProjection stored;
    stored.roles = std::move(roles);
    stored.fts_declared = fts;
    stored.vector_declared = vector;
    stored.source = std::move(source);
    auto done = persist_projection_row(conn(), name, stored);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // Declared before db_, so the database is destroyed before its directory.
  TempDir dir_;
  std::optional<OpenedDatabase> db_;
};

inline constexpr ProjectionRole kFilterable = ProjectionRole::Filterable;
inline constexpr ProjectionRole kRankable = ProjectionRole::Rankable;
inline constexpr ProjectionRole kSearchable = ProjectionRole::Searchable;

}  // namespace korvane::testing
