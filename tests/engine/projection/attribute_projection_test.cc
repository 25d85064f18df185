/*
 * Tests attribute projection: which attribute names are valid, how JSON paths are built, scalar
 * extraction from bodies, and how each projection's roles decide which rows go into
 * canonical_attributes and property_search_index. It also covers backfill and clearing, and boot
 * re-derivation, which must be all-or-nothing, compile its statements once per projection, and not
 * hold memory in proportion to the rows. Composite values at a declared source are checked
 * separately and refused when a body is validated. The DerivedRowsTest fixture supplies the
 * connection and helpers such as declare, insert_node, exec and count.
 */
#include "engine/projection/attribute_projection.h"

#include <gtest/gtest.h>

#include "support/derived_rows_fixture.h"
#include "support/heap_growth.h"

namespace korvane {
namespace {

using testing::DerivedRowsTest;
using testing::kFilterable;
using testing::kRankable;
using testing::kSearchable;

using Rows = std::vector<std::tuple<int64_t, std::string, std::string>>;

// Without a source the projection name is read as one top-level key; a source gives the full path
// segments instead.
StoredProjection with_roles(ProjectionRoles roles, std::optional<std::vector<std::string>> source = {}) {
  StoredProjection s;
  s.roles = std::move(roles);
  s.source = std::move(source);
  return s;
}

TEST(AttributeNames, ValidNamesHaveNoQuoteBackslashOrControlCharacter) {
  // Rejected: empty names, quotes, backslashes, control characters (C0, DEL and the C1 range) and
  // bytes that are not valid UTF-8. Non-ASCII letters, spaces, dots and the non-breaking space are
  // accepted. The embedded NUL case passes an explicit length because the literal would end at the
  // NUL.
  const std::pair<std::string, bool> cases[] = {
      {"price", true},       {"a b", true},     {"a.b", true},          {"région", true},
      {"名前", true},        {"it's", true},    {"", false},            {"a\"b", false},
      {"a\\b", false},       {"a\tb", false},   {"a\nb", false},        {std::string("a\0b", 3), false},
      {"a\x7f", false},      {"a\u0085", false}, {"a\u009f", false},    {"a\u00a0", true},
      {"\xff", false},       {"\xc3", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_attribute_name(name), valid) << name;
}

TEST(AttributeNames, JsonPathsQuoteEverySegment) {
  // Every segment is double-quoted, so a dot inside a name stays part of one key.
  EXPECT_EQ(projection_json_path("price", with_roles({kFilterable})), R"($."price")");
  EXPECT_EQ(projection_json_path("a.b", with_roles({kFilterable})), R"($."a.b")");
  // With a source the path is built from the source segments, not from the name.
  EXPECT_EQ(projection_json_path("title", with_roles({kFilterable}, std::vector<std::string>{"meta", "title"})),
            R"($."meta"."title")");
}

class AttributeProjectionTest : public DerivedRowsTest {
 protected:
  // Ordered by cursor, then name, so that whole row sets can be compared; property_search_index is
  // read with the same three columns.
  Rows attribute_rows(const std::string& table = "canonical_attributes") {
    Rows rows;
    auto stmt = conn().prepare("SELECT write_cursor, attr_name, attr_value FROM " + table +
                               " ORDER BY write_cursor, attr_name");
    EXPECT_TRUE(stmt.has_value());
    while (stmt->step().value_or(false)) {
      rows.emplace_back(stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2));
    }
    return rows;
  }
};

TEST_F(AttributeProjectionTest, ScalarValuesAndTheirStoredText) {
  const StoredProjection price = with_roles({kFilterable});
  // Numbers come back in normalized form (12.50 gives 12.5, -0.5e2 gives -50.0) while a string
  // keeps its exact unescaped text. Null, objects, arrays, a missing key and non-JSON bodies all
  // yield no value.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"price":12.50})", "12.5"},
      {R"({"price":"12.50"})", "12.50"},
      {R"({"price":42})", "42"},
      {R"({"price":-0.5e2})", "-50.0"},
      {R"({"price":true})", "true"},
      {R"({"price":false})", "false"},
      {R"({"price":"a\"b\u00e9"})", "a\"bé"},
      {R"({"price":""})", ""},
      {R"({"price":null})", std::nullopt},
      {R"({"price":{"x":1}})", std::nullopt},
      {R"({"price":[1]})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {"price: 12", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, value] : cases) {
    EXPECT_EQ(extract_scalar_attribute(conn(), body, "price", price), value) << body;
  }
  // A dotted name is one top-level key.
  EXPECT_EQ(extract_scalar_attribute(conn(), R"({"a.b":1,"a":{"b":2}})", "a.b", price), "1");
  EXPECT_EQ(extract_scalar_attribute(conn(), R"({"meta":{"title":"T"}})", "title",
                                     with_roles({kFilterable}, std::vector<std::string>{"meta", "title"})),
            "T");
  // A name that makes a malformed path yields no value rather than an error.
  EXPECT_EQ(extract_scalar_attribute(conn(), R"({"a":1})", "a\"", price), std::nullopt);
}

TEST_F(AttributeProjectionTest, NodeAttributesFollowTheRolesOfEachProjection) {
  declare("price", {kFilterable});
  declare("title", {kSearchable}, true, std::vector<std::string>{"meta", "title"});
  declare("tag", {kSearchable});     // searchable without a full-text sub-target
  declare("rank", {kRankable});      // no attribute rows
  declare("absent", {kFilterable});  // not in the body
  std::string body = R"({"price":3,"meta":{"title":"Owls"},"tag":"bird","rank":1})";
  ASSERT_TRUE(project_node_attributes(conn(), 7, body).has_value());
  // Filterable and searchable names each get an attribute row. The rankable one gets none, and a
  // name missing from the body is skipped.
  EXPECT_EQ(attribute_rows(), (Rows{{7, "price", "3"}, {7, "tag", "bird"}, {7, "title", "Owls"}}));
  // Only the projection declared with a full-text sub-target reaches the search index; the
  // searchable tag without one does not.
  EXPECT_EQ(attribute_rows("property_search_index"), (Rows{{7, "title", "Owls"}}));
  // A body that is not JSON projects nothing and is no error.
  ASSERT_TRUE(project_node_attributes(conn(), 8, "plain text").has_value());
  EXPECT_EQ(attribute_rows().size(), 3u);
}

TEST_F(AttributeProjectionTest, BackfillCoversOnlyCurrentActiveRowsAndClearRemovesAll) {
  insert_node(1, "note", R"({"price":1})");
  insert_node(2, "note", R"({"price":2})", "pending");
  insert_node(3, "note", R"({"price":3})", "deleted");
  insert_node(4, "note", R"({"price":4})", "active", 5);  // superseded
  insert_node(5, "note", R"({"price":5})");
  const StoredProjection price = [] {
    StoredProjection s = with_roles({kSearchable});
    s.fts_declared = true;
    return s;
  }();
  ASSERT_TRUE(backfill_attribute(conn(), "price", price).has_value());
  // Only active rows that are not superseded are backfilled: the pending, deleted and superseded
  // nodes (2, 3, 4) are left out.
  EXPECT_EQ(attribute_rows(), (Rows{{1, "price", "1"}, {5, "price", "5"}}));
  EXPECT_EQ(attribute_rows("property_search_index").size(), 2u);
  // A rankable projection writes no attribute rows, so the count stays at two.
  ASSERT_TRUE(backfill_attribute(conn(), "rank", with_roles({kRankable})).has_value());
  EXPECT_EQ(attribute_rows().size(), 2u);

  // A row under another name shows that clearing removes only the named projection's rows.
  exec("INSERT INTO canonical_attributes(write_cursor, attr_name, attr_value) VALUES(1, 'other', 'x')");
  ASSERT_TRUE(clear_attribute_projection(conn(), "price").has_value());
  EXPECT_EQ(attribute_rows(), (Rows{{1, "other", "x"}}));
  EXPECT_TRUE(attribute_rows("property_search_index").empty());
}

TEST_F(AttributeProjectionTest, BootRederivationRebuildsEveryProjection) {
  // An empty registry opens no transaction (this one would refuse a second BEGIN).
  exec("BEGIN");
  EXPECT_TRUE(rederive_projections_on_boot(conn()).has_value());
  exec("ROLLBACK");

  insert_node(1, "note", R"({"price":1,"rank":2})");
  insert_node(2, "note", R"({"price":2})");
  declare("price", {kFilterable});
  declare("rank", {kRankable});
  // Stale rows: price on node 1 is rewritten, the row for cursor 9 (which has no node) and the
  // rankable row are dropped, and the undeclared name is left alone.
  exec("INSERT INTO canonical_attributes(write_cursor, attr_name, attr_value) VALUES"
       "(1, 'price', 'stale'), (9, 'price', 'gone'), (1, 'rank', 'stale'), (1, 'undeclared', 'kept')");
  ASSERT_TRUE(rederive_projections_on_boot(conn()).has_value());
  // Re-derivation commits its own transaction and leaves none open.
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(attribute_rows(), (Rows{{1, "price", "1"}, {1, "undeclared", "kept"}, {2, "price", "2"}}));
}

TEST_F(AttributeProjectionTest, RederivationCompilesItsStatementsOncePerProjectionNotPerRow) {
  declare("price", {kFilterable});
  declare("title", {kSearchable}, true, std::vector<std::string>{"meta", "title"});
  // Counts compiles across one re-derivation, so a per-row compile would show up as growth with
  // the row count.
  auto compiles_of_a_rederivation = [this] {
    const uint64_t before = conn().compiled_statement_count();
    EXPECT_TRUE(rederive_projections_on_boot(conn()).has_value());
    return conn().compiled_statement_count() - before;
  };
  insert_node(1, "note", R"({"price":1,"meta":{"title":"one"}})");
  (void)compiles_of_a_rederivation();  // fills the connection's statement cache
  // The baseline with one node once the cache is warm; after 300 nodes the count must be the same.
  const uint64_t with_one_row = compiles_of_a_rederivation();
  for (int64_t cursor = 2; cursor <= 300; ++cursor) {
    insert_node(cursor, "note", R"({"price":)" + std::to_string(cursor) + R"(,"meta":{"title":"t"}})");
  }
  EXPECT_EQ(compiles_of_a_rederivation(), with_one_row);
  // 300 nodes times two projections give 600 attribute rows, while only the title projection,
  // declared for full-text, adds 300 search rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_attributes"), 600);
  EXPECT_EQ(count("SELECT COUNT(*) FROM property_search_index"), 300);
  EXPECT_EQ(text("SELECT attr_value FROM canonical_attributes WHERE write_cursor = 300 AND attr_name = 'price'"),
            "300");
}

// Every open re-derives the attribute rows: the memory it holds must not grow with the
// file (here 64 MB of bodies, far above the bound).
TEST_F(AttributeProjectionTest, RederivationHoldsNoMemoryInProportionToTheRows) {
  declare("price", {kFilterable});
  insert_padded_nodes(16000, 4000);
  const size_t growth = testing::peak_heap_growth(
      conn(), [this] { ASSERT_TRUE(rederive_projections_on_boot(conn()).has_value()); });
  // The bound is 16 MiB against roughly 64 MB of padded bodies (16000 nodes of 4000 bytes).
  EXPECT_LT(growth, size_t{16} << 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_attributes WHERE attr_name = 'price'"), 16000);
}

TEST_F(AttributeProjectionTest, AFailedRederivationLeavesTheTablesAsTheyWere) {
  insert_node(1, "note", R"({"price":"boom"})");
  declare("price", {kFilterable});
  exec("INSERT INTO canonical_attributes(write_cursor, attr_name, attr_value) VALUES(1, 'price', 'old')");
  // The trigger makes the re-derived 'boom' insert fail partway through the rebuild.
  exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON canonical_attributes WHEN NEW.attr_value = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(rederive_projections_on_boot(conn()).has_value());
  EXPECT_FALSE(conn().in_transaction());
  // On failure the whole rebuild rolls back, so the old value survives and no transaction is left
  // open.
  EXPECT_EQ(attribute_rows(), (Rows{{1, "price", "old"}}));
}

TEST_F(AttributeProjectionTest, CompositeValuesAtADeclaredSource) {
  const StoredProjection title = with_roles({kFilterable}, std::vector<std::string>{"meta", "title"});
  // Composite means an object or array at the source path. Scalars, null, a missing key and
  // non-JSON bodies are not composite.
  const std::pair<std::string, bool> cases[] = {
      {R"({"meta":{"title":{"x":1}}})", true},
      {R"({"meta":{"title":[1,2]}})", true},
      {R"({"meta":{"title":"T"}})", false},
      {R"({"meta":{"title":null}})", false},
      {R"({"meta":{}})", false},
      {"not json", false},
  };
  for (const auto& [body, composite] : cases) {
    auto answer = nested_projection_terminal_is_composite(conn(), body, "title", title);
    ASSERT_TRUE(answer.has_value()) << body;
    EXPECT_EQ(*answer, composite) << body;
  }
  // Without a source nothing is tested, even an object under the name.
  EXPECT_FALSE(nested_projection_terminal_is_composite(conn(), R"({"title":{"x":1}})", "title",
                                                       with_roles({kFilterable}))
                   .value());
  // Unlike the extraction, a failing check is reported.
  const StoredProjection broken = with_roles({kFilterable}, std::vector<std::string>{"a\""});
  EXPECT_FALSE(nested_projection_terminal_is_composite(conn(), R"({"a":1})", "x", broken).has_value());
}

TEST_F(AttributeProjectionTest, BodyValidationAgainstEveryDeclaredSource) {
  declare("price", {kFilterable});
  declare("title", {kFilterable}, false, std::vector<std::string>{"meta", "title"});
  // The object under price is accepted because price has no source; only sourced projections are
  // checked.
  EXPECT_TRUE(validate_nested_projection_sources_for_body(conn(), R"({"meta":{"title":"T"},"price":{}})"));
  auto refused = validate_nested_projection_sources_for_body(conn(), R"({"meta":{"title":{"x":1}}})");
  ASSERT_FALSE(refused.has_value());
  // A composite value at a declared source is refused as a validation error.
  EXPECT_EQ(refused.error().code(), ErrorCode::WriteValidationError);
  exec("UPDATE _korvane_projection_registry SET source = 'broken' WHERE name = 'title'");
  auto unreadable = validate_nested_projection_sources_for_body(conn(), "{}");
  ASSERT_FALSE(unreadable.has_value());
  // An unreadable source in the registry is reported as a storage error, not as a problem with the
  // body.
  EXPECT_EQ(unreadable.error().code(), ErrorCode::StorageError);
}

}  // namespace
}  // namespace korvane
