/*
 * Checks validate_write against each kind of prepared write: graph nodes, edges, operational-store
 * records and collection declarations. Accepted writes are checked for their item class, and
 * refused ones for their error code and the start of their text. A fixture opens a fresh database
 * in a temporary directory and declares two operational collections, so record checks have
 * collections to look up. Each test walks a table of inputs paired with expected outcomes.
 * Standalone tests cover contains_external_ref on very deep nesting, the id-space prefixes of
 * parse_id_space and initial_state_from_create_str.
 */
#include "engine/write/write_validation.h"

#include <gtest/gtest.h>

#include <variant>

#include "support/open_database.h"
#include "support/test_support.h"

namespace korvane {
namespace {

// Turns a result into only its error code, or nullopt on success, so a case table can state the
// expected outcome as one comparable value and ignore the accepted class.
std::optional<ErrorCode> outcome(const Result<WriteItemClass>& r) {
  return r ? std::nullopt : std::optional<ErrorCode>(r.error().code());
}

// Always sets a non-empty source_id, so a case that changes only kind or body tests just those
// fields.
NodeWrite node(std::string kind, std::string body) {
  NodeWrite n;
  n.kind = std::move(kind);
  n.body = std::move(body);
  n.source_id = "src";
  return n;
}

// Fixes the kind to "knows" and sets a non-empty source_id, so the endpoints are the only fields a
// caller varies.
EdgeWrite edge(std::string from, std::string to) {
  EdgeWrite e;
  e.kind = "knows";
  e.from = std::move(from);
  e.to = std::move(to);
  e.source_id = "src";
  return e;
}

class WriteValidation : public ::testing::Test {
 protected:
  // In gtest, a fatal assertion here skips the test body, so no test runs against a database that
  // failed to open or seed.
  void SetUp() override {
    auto db = testing::open_database(dir_.file("mem.db"));
    ASSERT_TRUE(db.has_value());
    // db_ is an optional because OpenedDatabase exists only once opening has succeeded; the value
    // is moved in here.
    db_.emplace(std::move(*db));
    // The "log" collection's schema requires an integer "n", which the record cases depend on.
    // "state" accepts any object, but a record without schema_id is not checked against it, as the
    // "[1,2]" case shows.
    ASSERT_TRUE(writer().execute_batch(R"sql(
      INSERT INTO operational_collections VALUES
        ('log', 'append_only_log', '{"type":"object","required":["n"],"properties":{"n":{"type":"integer"}}}', '{}', 1, 0),
        ('state', 'latest_state', '{"type":"object"}', '{}', 1, 0);
    )sql"));
  }
  // Seeding and validation both go through the writer connection, so the collection lookups see
  // the rows inserted above.
  sql::Connection& writer() { return db_->opened.writer; }
  // Each write struct passed here converts to PreparedWrite, so one helper serves nodes, edges,
  // records and declarations.
  Result<WriteItemClass> check(const PreparedWrite& item) { return validate_write(writer(), item); }

  // Members are destroyed in reverse order, so db_ closes its database before dir_ goes away.
  testing::TempDir dir_;
  std::optional<testing::OpenedDatabase> db_;
};

TEST_F(WriteValidation, Nodes) {
  // Starts from a node the table accepts and applies one change, so each case differs from the
  // valid node in a single field.
  auto with = [](auto mutate) {
    NodeWrite n = node("note", "{}");
    mutate(n);
    return n;
  };
  // Kind and body are refused when blank, including non-ASCII white space, but the body need not
  // be JSON. The validity window needs valid_from strictly before valid_until, so 5..5 is refused,
  // while a single bound is accepted even when negative. logical_id is refused when empty or when
  // it holds U+001E, yet accepted when only blank. An empty source_id passes this check.
  const std::pair<NodeWrite, std::optional<ErrorCode>> cases[] = {
      {node("note", "{}"), std::nullopt},
      {node(" \t", "{}"), ErrorCode::WriteValidationError},
      {node("note", "   "), ErrorCode::WriteValidationError},
      {node("note", "\xE2\x80\x83\xE3\x80\x80"), ErrorCode::WriteValidationError},  // em space, ideographic space
      {node("note", "not json at all"), std::nullopt},
      {with([](NodeWrite& n) { n.valid_from = 5; n.valid_until = 5; }), ErrorCode::WriteValidationError},
      {with([](NodeWrite& n) { n.valid_from = 6; n.valid_until = 5; }), ErrorCode::WriteValidationError},
      {with([](NodeWrite& n) { n.valid_from = 5; }), std::nullopt},
      {with([](NodeWrite& n) { n.valid_until = -5; }), std::nullopt},
      {with([](NodeWrite& n) { n.logical_id = ""; }), ErrorCode::WriteValidationError},
      {with([](NodeWrite& n) { n.logical_id = "a\x1e" "b"; }), ErrorCode::WriteValidationError},
      {with([](NodeWrite& n) { n.logical_id = "   "; }), std::nullopt},
      {with([](NodeWrite& n) { n.source_id = ""; }), std::nullopt},  // the bindings check provenance
  };
  // Streams kind and body so a failing row can be identified.
  for (const auto& [item, expected] : cases) EXPECT_EQ(outcome(check(item)), expected) << item.kind << "|" << item.body;
  // This node is the table's first, accepted case, so dereferencing reads a value rather than an
  // error.
  EXPECT_EQ(*check(node("note", "{}")), WriteItemClass::Node);
}

TEST_F(WriteValidation, Edges) {
  auto with = [](auto mutate) {
    EdgeWrite e = edge("a", "b");
    mutate(e);
    return e;
  };
  // Empty or blank endpoints, an empty kind, a U+001E in an endpoint and an empty logical_id give
  // WriteValidationError. Timestamps beyond the renderable range give InvalidArgumentError
  // instead. Both bounds of that range are accepted, and t_valid after t_invalid (10 then 5) is
  // accepted too, unlike the node window.
  const std::pair<EdgeWrite, std::optional<ErrorCode>> cases[] = {
      {edge("a", "b"), std::nullopt},
      {edge("", "b"), ErrorCode::WriteValidationError},
      {edge("a", " "), ErrorCode::WriteValidationError},
      {with([](EdgeWrite& e) { e.kind = ""; }), ErrorCode::WriteValidationError},
      {edge("a\x1e", "b"), ErrorCode::WriteValidationError},
      {with([](EdgeWrite& e) { e.logical_id = ""; }), ErrorCode::WriteValidationError},
      {with([](EdgeWrite& e) { e.t_valid = 253402300799; e.t_invalid = -62167219200; }), std::nullopt},
      {with([](EdgeWrite& e) { e.t_invalid = 253402300800; }), ErrorCode::InvalidArgumentError},
      {with([](EdgeWrite& e) { e.t_valid = -62167219201; }), ErrorCode::InvalidArgumentError},
      {with([](EdgeWrite& e) { e.t_valid = 10; e.t_invalid = 5; }), std::nullopt},
  };
  for (const auto& [item, expected] : cases) EXPECT_EQ(outcome(check(item)), expected) << item.from << "|" << item.to;

  // This test compares the whole message text, not a prefix, for one out-of-range t_invalid.
  auto refused = check(with([](EdgeWrite& e) { e.t_invalid = 253402300800; }));
  EXPECT_EQ(refused.error().text(),
            "edge field `t_invalid` = 253402300800 is outside the epoch-seconds range SQLite can render to ISO-8601 "
            "([-62167219200, 253402300799], i.e. years 0000..=9999). REJECTED rather than stored: such an epoch "
            "renders to a silent NULL (or a nonsensical out-of-range instant) on the consolidation wire, and a NULL "
            "`t_invalid` reads as \"still valid\" — resurrecting an invalidated edge.");
}

TEST_F(WriteValidation, OperationalRecords) {
  // Every record uses key "k"; schema_id defaults to none, which the table shows turns off the
  // schema check.
  auto rec = [](std::string collection, std::string payload, std::optional<std::string> schema_id = std::nullopt) {
    return OpStoreWrite{std::move(collection), "k", std::move(payload), std::move(schema_id)};
  };
  // The class, or the error's code and its detail.
  struct Case {
    OpStoreWrite item;
    std::variant<WriteItemClass, std::pair<ErrorCode, std::string>> expected;
  };
  using Refusal = std::pair<ErrorCode, std::string>;
  // Schema failures give SchemaValidationError, with the JSON pointer of the failing value and of
  // the schema keyword. schema_id must equal the record's own collection. Collection names must
  // match exactly: "Log" is not "log", and unknown names give OpStoreError. A blank collection or
  // record key gives WriteValidationError.
  const Case cases[] = {
      {rec("log", R"({"n":1})", "log"), WriteItemClass::AppendOnlyLog},
      {rec("log", R"({"n":"one"})", "log"),
       Refusal{ErrorCode::SchemaValidationError,
               "\"body\" does not match the collection's schema: at /n: expected integer, found string (schema "
               "keyword /properties/n/type)"}},
      {rec("log", "[]", "log"),
       Refusal{ErrorCode::SchemaValidationError,
               "\"body\" does not match the collection's schema: at the top level: expected object, found array "
               "(schema keyword /type)"}},
      {rec("log", R"({"n":"one"})"), WriteItemClass::AppendOnlyLog},  // no schema_id: any JSON
      {rec("log", "not json"),
       Refusal{ErrorCode::SchemaValidationError, "\"body\" is not valid JSON (parse error at line 1, column 2"}},
      {rec("log", R"({"n":1})", "state"),
       Refusal{ErrorCode::SchemaValidationError,
               "\"schema_id\" \"state\" must name the record's own collection \"log\""}},
      {rec("state", "[1,2]"), WriteItemClass::LatestState},
      {rec("missing", "{}"), Refusal{ErrorCode::OpStoreError, "no collection \"missing\" is declared (a misspelt"}},
      {rec("Log", "{}"), Refusal{ErrorCode::OpStoreError, "no collection \"Log\" is declared"}},
      {rec(" ", "{}"), Refusal{ErrorCode::WriteValidationError, "\"collection\" is blank"}},
      {OpStoreWrite{"log", "", "{}", std::nullopt},
       Refusal{ErrorCode::WriteValidationError, "\"record_key\" is blank"}},
  };
  for (const auto& [item, expected] : cases) {
    auto result = check(item);
    // On acceptance the whole Result is compared with the expected class.
    if (const auto* cls = std::get_if<WriteItemClass>(&expected)) {
      EXPECT_EQ(result, *cls) << item.collection << " " << item.payload;
    } else {
      const auto& [code, detail] = std::get<Refusal>(expected);
      // ASSERT stops this test before error() would be read from a success.
      ASSERT_FALSE(result.has_value()) << item.collection << " " << item.payload;
      EXPECT_EQ(result.error().code(), code) << item.payload;
      // Only the leading part of the detail is fixed, so text after it may change without breaking
      // the case.
      EXPECT_TRUE(result.error().text().starts_with(detail)) << result.error().text();
    }
  }
}

TEST_F(WriteValidation, CollectionDeclarations) {
  // Each declaration names collection "c"; retention defaults to an empty JSON object.
  auto decl = [](std::string kind, std::string schema, std::string retention = "{}") {
    return AdminSchemaWrite{"c", std::move(kind), std::move(schema), std::move(retention)};
  };
  // Accepted (an empty detail), or refused with a detail that starts so.
  const std::pair<AdminSchemaWrite, std::string> cases[] = {
      {decl("latest_state", "{}"), ""},
      {decl("append_only_log", R"({"definitions":{"a":{}},"$ref":"#/definitions/a"})"), ""},
      {decl("Latest_State", "{}"), "\"kind\" \"Latest_State\" must be \"latest_state\" or \"append_only_log\""},
      {decl("latest_state", "{"), "\"schema_json\" is not valid JSON (parse error at line 1, column 2"},
      {decl("latest_state", "{}", "nope"), "\"retention_json\" is not valid JSON"},
      {decl("latest_state", R"({"$ref":"other.json"})"),
       "\"schema_json\" refers to another document (\"$ref\": \"other.json\"); only references within the "
       "schema itself"},
      {decl("latest_state", R"({"$ref":"https://example.com/s.json"})"), "\"schema_json\" refers to another"},
      {decl("latest_state", R"({"$ref":""})"), "\"schema_json\" refers to another document (\"$ref\": \"\")"},
      {decl("latest_state", R"({"properties":{"a":{"$ref":"file.json#/x"}}})"),
       "\"schema_json\" refers to another document (\"$ref\": \"file.json#/x\")"},
      {decl("latest_state", R"({"items":[{"$ref":"#/a"},{"allOf":[{"$ref":"x"}]}]})"),
       "\"schema_json\" refers to another document (\"$ref\": \"x\")"},
      // A schema records could never be checked against is refused when it is declared.
      {decl("latest_state", R"({"properties":{"due":{"type":"blob"}}})"),
       "\"schema_json\" is not a JSON Schema records can be checked against: at /properties/due/type: \"blob\" "
       "is not a type name; the types are null, boolean, object, array, number, string and integer"},
      {decl("latest_state", R"({"type":["string",7]})"), "\"schema_json\" is not a JSON Schema records can be "
                                                         "checked against: at /type: 7 is not a type name"},
      {decl("latest_state", R"({"$ref":5})"), "\"schema_json\" is not a JSON Schema records can be checked against: "
                                              "at /$ref: must be a string"},
      {decl("latest_state", R"({"$schema":"https://json-schema.org/draft/2020-12/schema"})"),
       "\"schema_json\" is not a JSON Schema records can be checked against: "},
      {AdminSchemaWrite{"  ", "latest_state", "{}", "{}"}, "\"name\" is blank (empty or only white space)"},
  };
  // Every refusal in this table, including the blank name, is expected as SchemaValidationError.
  // $ref is allowed only within the schema itself and is searched at every depth: in the items
  // case the "#/a" passes and the nested "x" is reported. An empty $ref counts as external.
  // Unknown type names, a non-string $ref and the $schema case are refused at declaration time.
  for (const auto& [item, detail] : cases) {
    auto result = check(item);
    // An empty detail marks an accepted case, so success must match detail.empty().
    EXPECT_EQ(result.has_value(), detail.empty()) << item.kind << " " << item.schema_json;
    if (!result) {
      EXPECT_EQ(result.error().code(), ErrorCode::SchemaValidationError);
      EXPECT_TRUE(result.error().text().starts_with(detail)) << result.error().text();
    }
  }
}

TEST_F(WriteValidation, RefusalsOfNodesAndEdgesSayWhichField) {
  NodeWrite window = node("note", "{}");
  window.valid_from = 7;
  window.valid_until = 5;
  NodeWrite separator = node("note", "{}");
  separator.logical_id = "a\x1e" "b";
  EdgeWrite no_kind = edge("a", "b");
  no_kind.kind = "";
  const std::pair<PreparedWrite, std::string> cases[] = {
      {node(" ", "{}"), "\"kind\" is blank (empty or only white space)"},
      {node("note", ""), "\"body\" is blank (empty or only white space)"},
      {window, "\"valid_from\" (7) is not before \"valid_until\" (5): the validity window would be empty"},
      {separator, "\"logical_id\" \"a\\u{1e}b\" holds the record separator U+001E, which no id may hold"},
      {no_kind, "\"kind\" is blank"},
      {edge("a", "\t"), "\"to\" is blank"},
      {edge("a\x1e", "b"), "\"from\" \"a\\u{1e}\" holds the record separator U+001E"},
  };
  for (const auto& [item, detail] : cases) {
    auto result = check(item);
    // ASSERT stops the loop before error() would be read from an accepted write.
    ASSERT_FALSE(result.has_value()) << detail;
    EXPECT_EQ(result.error().code(), ErrorCode::WriteValidationError);
    EXPECT_TRUE(result.error().text().starts_with(detail)) << result.error().text();
  }
}

TEST(ExternalRef, DeepNestingDoesNotExhaustTheStack) {
  // 200000 levels of array nesting around a $ref. The test passes only if the scan returns without
  // exhausting the stack and still finds the reference at the bottom.
  std::string deep(200000, '[');
  deep += R"({"$ref":"remote"})";
  deep += std::string(200000, ']');
  EXPECT_TRUE(contains_external_ref(deep));
}

TEST(IdSpaceParse, PrefixesAreExact) {
  // A prefix is one lowercase letter and a colon, and the rest is returned unchanged. It may be
  // empty ("l:"), and further colons stay ("p:x:y" gives "x:y"). An uppercase letter, a missing
  // colon or a bare letter give nullopt.
  EXPECT_EQ(parse_id_space("l:"), (std::pair{IdSpace::Logical, std::string()}));
  EXPECT_EQ(parse_id_space("h:abc"), (std::pair{IdSpace::Content, std::string("abc")}));
  EXPECT_EQ(parse_id_space("p:x:y"), (std::pair{IdSpace::Passage, std::string("x:y")}));
  EXPECT_EQ(parse_id_space("L:abc"), std::nullopt);
  EXPECT_EQ(parse_id_space("labc"), std::nullopt);
  EXPECT_EQ(parse_id_space("l"), std::nullopt);
  // "Active" yields nullopt while "pending" maps to Pending.
  EXPECT_EQ(initial_state_from_create_str("Active"), std::nullopt);
  EXPECT_EQ(initial_state_from_create_str("pending"), InitialState::Pending);
}

}  // namespace
}  // namespace korvane
