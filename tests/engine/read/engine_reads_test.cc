// The engine's non-search reads: get-many, list with predicates and filter terms,
// collection pages and boundary crossings, through the reader pool.
#include <gtest/gtest.h>

#include <limits>

#include "support/engine_fixture.h"

namespace korvane {
namespace {

using testing::make_node;

// Exercises the engine's read calls on a fresh engine per test from the EngineTest fixture: each
// test writes rows through the fixture's write, then reads them back and checks what a ReadView
// lets through. ListTest and CollectionTest seed fixed rows in SetUp, which runs before every test
// of theirs. Two tests open a second managed connection to the same database file to hold a write
// lock or to store a row the normal write path would not produce. ids_of sorts the logical ids, so
// list results compare equal whatever order the engine returns them in.
std::vector<std::string> ids_of(const std::vector<NodeRecord>& records) {
  std::vector<std::string> ids;
  for (const NodeRecord& record : records) ids.push_back(record.logical_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Both helpers dereference the Result without checking it, so they may only be given paths from
// kPredicatePathAllowlist; any other path makes the factory fail, as
// OnlyAllowlistedPathsBuildPredicates shows.
Predicate eq(const char* path, PredicateValue value) { return *Predicate::json_path_eq(path, std::move(value)); }
Predicate cmp(const char* path, PredicateValue value, ComparisonOp op) {
  return *Predicate::json_path_compare(path, std::move(value), op);
}

// An empty bound leaves that end of the window open; the view cases below show the start counts as
// inside and the end as outside, so 100..200 covers 100 but not 200.
NodeWrite windowed(std::string id, std::optional<int64_t> from, std::optional<int64_t> until) {
  NodeWrite node = make_node("event", "{}", std::move(id));
  node.valid_from = from;
  node.valid_until = until;
  return node;
}

// Adds nothing to the fixture; ListTest and CollectionTest derive from it to seed their own rows.
class EngineReadsTest : public testing::EngineTest {};

TEST_F(EngineReadsTest, GetManyAnswersPerRequestedIdInOrder) {
  ASSERT_TRUE(write({make_node("note", R"({"v":1})", "a"), make_node("note", R"({"v":1})", "b")}));
  // Writing the same logical id again supersedes the earlier version, so reads without history see
  // only the body {"v":2}.
  ASSERT_TRUE(write({make_node("note", R"({"v":2})", "a")}));  // supersedes a

  // The result keeps one slot per requested id, in request order: an id with no visible row gets
  // an empty slot, and a repeated id is answered again rather than merged.
  auto many = engine->read_get_many({"a", "missing", "a", "b"}, ReadView{});
  ASSERT_TRUE(many) << many.error().code_name();
  ASSERT_EQ(many->size(), 4u);
  ASSERT_TRUE((*many)[0]);
  EXPECT_EQ((*many)[0]->body, R"({"v":2})");
  EXPECT_EQ((*many)[0]->kind, "note");
  // The first batch wrote two nodes, so the rewrite of "a" in the second batch carries write
  // cursor 3.
  EXPECT_EQ((*many)[0]->write_cursor, 3);
  EXPECT_FALSE((*many)[1]);
  EXPECT_EQ((*many)[2], (*many)[0]);
  EXPECT_EQ((*many)[3]->logical_id, "b");

  // With history visible the highest write cursor still wins.
  ReadView history;
  history.include_superseded = true;
  // include_superseded makes the older version visible too, yet read_get still answers with the
  // version of highest write cursor.
  EXPECT_EQ((*engine->read_get("a", history))->body, R"({"v":2})");

  // read_get returns a Result holding an optional: the call succeeds, and the inner value is empty
  // for an unknown id.
  EXPECT_FALSE(*engine->read_get("missing", ReadView{}));
  EXPECT_TRUE(engine->read_get_many({}, ReadView{})->empty());
}

// 70,002 ids are more than SQLite binds in one statement by default, so read_get_many has to split
// them over several statements yet keep every slot where it was requested.
TEST_F(EngineReadsTest, GetManyTakesMoreIdsThanOneStatementCanBind) {
  ASSERT_TRUE(write({make_node("note", "{}", "first"), make_node("note", "{}", "last")}));
  std::vector<std::string> ids{"first"};
  for (int i = 0; i < 70'000; ++i) ids.push_back("missing-" + std::to_string(i));
  ids.push_back("last");
  ids.push_back("first");
  auto many = engine->read_get_many(ids, ReadView{});
  ASSERT_TRUE(many) << many.error().code_name();
  ASSERT_EQ(many->size(), ids.size());
  EXPECT_EQ(many->front()->logical_id, "first");
  EXPECT_EQ((*many)[ids.size() - 2]->logical_id, "last");
  EXPECT_EQ(many->back()->logical_id, "first");
  // Only three slots are filled: "first" at both ends and "last" just before the end.
  EXPECT_EQ(std::count_if(many->begin(), many->end(), [](const auto& r) { return r.has_value(); }), 3);
}

TEST_F(EngineReadsTest, ViewsDecideWhichRowsAreVisible) {
  NodeWrite pending = make_node("note", "{}", "pending");
  pending.state = InitialState::Pending;
  // A Pending node counts as inactive, and the window row is valid only from 100 up to 200.
  ASSERT_TRUE(write({pending, windowed("window", 100, 200), windowed("open", std::nullopt, std::nullopt)}));

  struct Case {
    const char* label;
    ReadView view;
    std::vector<bool> visible;  // pending, window, open
  };
  ReadView inactive;
  inactive.include_inactive = true;
  ReadView at_start;
  at_start.valid_as_of = 100;
  ReadView at_end;
  at_end.valid_as_of = 200;
  ReadView before_epoch;
  before_epoch.valid_as_of = -5;
  ReadView any_time;
  any_time.include_out_of_window = true;
  // The default view shows neither the pending row nor the windowed one; a negative instant is
  // accepted, not refused; include_out_of_window shows the windowed row without any valid_as_of.
  const Case cases[] = {
      {"default: now", ReadView{}, {false, false, true}},
      {"inactive rows", inactive, {true, false, true}},
      {"window start is inside", at_start, {false, true, true}},
      {"window end is outside", at_end, {false, false, true}},
      {"negative instant", before_epoch, {false, false, true}},
      {"out of window", any_time, {false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto many = engine->read_get_many({"pending", "window", "open"}, c.view);
    ASSERT_TRUE(many);
    // Slot i of the result lines up with the ids requested above: pending, window, open.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*many)[i].has_value(), c.visible[i]) << i;
  }
}

// Four task rows carry logical ids; "plain" has a body that is not JSON, one task has no logical
// id and so never shows in a list, and doc1 is of another kind, so it answers only for "doc".
class ListTest : public EngineReadsTest {
 protected:
  void SetUp() override {
    EngineReadsTest::SetUp();
    ASSERT_TRUE(write({
        make_node("task", R"({"priority":5,"status":"open","tags":true,"created_at":100})", "int5"),
        make_node("task", R"({"priority":"5","status":"done","tags":false,"created_at":200})", "text5"),
        make_node("task", R"({"priority":9,"status":"open","created_at":300})", "int9"),
        make_node("task", "not json at all", "plain"),
        make_node("task", R"({"priority":5})"),  // no logical id: never listed
        make_node("doc", R"({"priority":5,"status":"open"})", "doc1"),
    }));
  }
  // A limit of 100 is above the row count, so nothing is cut; on failure the marker "<error>"
  // makes the comparison fail instead of dereferencing an empty Result.
  std::vector<std::string> list(std::vector<Predicate> predicates, std::string kind = "task") {
    auto records = engine->read_list(kind, predicates, 100, ReadView{});
    EXPECT_TRUE(records) << records.error().code_name();
    return records ? ids_of(*records) : std::vector<std::string>{"<error>"};
  }
};

TEST_F(ListTest, PredicatesMatchByTypeAndOperator) {
  using V = std::vector<std::string>;
  struct Case {
    const char* label;
    std::vector<Predicate> predicates;
    V expected;
  };
  // Matching is typed: the integer 5 does not match the JSON text "5", nor the text "5" the number
  // 5. The body of "plain" is not JSON, so it matches no predicate. JSON true sorts above false,
  // so Gt false finds only int5. Several predicates must all hold: int5 is open but was created at
  // 100, below 200, so only int9 is left.
  const Case cases[] = {
      {"no predicate lists non-JSON bodies too", {}, V{"int5", "int9", "plain", "text5"}},
      {"integer equality ignores the string \"5\"", {eq("$.priority", int64_t{5})}, V{"int5"}},
      {"text equality", {eq("$.status", std::string("open"))}, V{"int5", "int9"}},
      {"text equality does not match a number", {eq("$.priority", std::string("5"))}, V{"text5"}},
      {"bool true matches JSON true", {eq("$.tags", true)}, V{"int5"}},
      {"bool false matches JSON false", {eq("$.tags", false)}, V{"text5"}},
      {"greater than false is true", {cmp("$.tags", false, ComparisonOp::Gt)}, V{"int5"}},
      {"integer >", {cmp("$.priority", int64_t{5}, ComparisonOp::Gt)}, V{"int9"}},
      {"integer >=", {cmp("$.priority", int64_t{5}, ComparisonOp::Gte)}, V{"int5", "int9"}},
      {"integer <", {cmp("$.priority", int64_t{9}, ComparisonOp::Lt)}, V{"int5"}},
      {"integer <=", {cmp("$.priority", int64_t{9}, ComparisonOp::Lte)}, V{"int5", "int9"}},
      {"text comparison needs JSON text", {cmp("$.priority", std::string("0"), ComparisonOp::Gt)}, V{"text5"}},
      {"text <", {cmp("$.status", std::string("e"), ComparisonOp::Lt)}, V{"text5"}},
      {"predicates combine",
       {eq("$.status", std::string("open")), cmp("$.created_at", int64_t{200}, ComparisonOp::Gte)},
       V{"int9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(list(c.predicates), c.expected);
  }
  EXPECT_EQ(list({}, "doc"), V{"doc1"});
}

TEST_F(ListTest, LimitsAreHonouredAndHugeLimitsAreClamped) {
  // Limits of 2^63 and more do not fit a signed 64-bit integer; each of them, like INT64_MAX,
  // still succeeds and returns all four listed tasks.
  for (uint64_t limit : {uint64_t{1} << 63, std::numeric_limits<uint64_t>::max(), uint64_t{INT64_MAX}}) {
    auto records = engine->read_list("task", {}, limit, ReadView{});
    ASSERT_TRUE(records) << limit << ": " << records.error().code_name();
    EXPECT_EQ(records->size(), 4u);
  }
  EXPECT_EQ(engine->read_list("task", {}, 2, ReadView{})->size(), 2u);
  // A limit of 0 returns nothing; it does not mean "no limit".
  EXPECT_TRUE(engine->read_list("task", {}, 0, ReadView{})->empty());
}

TEST_F(ListTest, OnlyAllowlistedPathsBuildPredicates) {
  for (std::string_view path : kPredicatePathAllowlist) {
    EXPECT_TRUE(Predicate::json_path_eq(std::string(path), int64_t{1})) << path;
    EXPECT_TRUE(Predicate::json_path_compare(std::string(path), int64_t{1}, ComparisonOp::Lt)) << path;
  }
  // Paths are matched exactly: another case, a trailing space, appended SQL text, a bare "$" and
  // the empty path are all refused with InvalidFilterError and a message that names the path.
  for (const char* path : {"$.title", "$.STATUS", "$.status ", "$.status') OR 1=1 --", "$", ""}) {
    for (auto made : {Predicate::json_path_eq(path, int64_t{1}),
                      Predicate::json_path_compare(path, int64_t{1}, ComparisonOp::Gt)}) {
      ASSERT_FALSE(made) << path;
      EXPECT_EQ(made.error().code(), ErrorCode::InvalidFilterError);
      EXPECT_EQ(made.error().text(), std::string("path '") + path + "' is not in the predicate path allowlist");
    }
  }
}

TEST_F(ListTest, FilterTermsLowerToPredicatesOrToNothing) {
  using V = std::vector<std::string>;
  struct Case {
    const char* label;
    std::string kind;
    Filter filter;
    V expected;
  };
  // CreatedAfter is inclusive, so 200 keeps text5 (200) and int9 (300). A Kind term equal to the
  // listed kind changes nothing, while any other kind, even one differing only in case, empties
  // the result. Kind "doc" has source type "article", and kind "task" has none. Status "open" with
  // CreatedAfter 101 drops int5, created at 100.
  const Case cases[] = {
      {"no terms", "task", {}, V{"int5", "int9", "plain", "text5"}},
      {"created_after is inclusive", "task", {{FilterTerm::CreatedAfter{200}}}, V{"int9", "text5"}},
      {"status", "task", {{FilterTerm::Status{"done"}}}, V{"text5"}},
      {"json term", "task", {{FilterTerm::Json{eq("$.priority", int64_t{9})}}}, V{"int9"}},
      {"matching kind adds nothing", "task", {{FilterTerm::Kind{"task"}}}, V{"int5", "int9", "plain", "text5"}},
      {"other kind matches nothing", "task", {{FilterTerm::Kind{"Task"}}}, V{}},
      {"doc has source type article", "doc", {{FilterTerm::SourceType{"article"}}}, V{"doc1"}},
      {"doc is not a note", "doc", {{FilterTerm::SourceType{"note"}}}, V{}},
      {"a kind without source type", "task", {{FilterTerm::SourceType{"task"}}}, V{}},
      {"terms combine", "task", {{FilterTerm::Status{"open"}}, {FilterTerm::CreatedAfter{101}}}, V{"int9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto records = engine->read_list_filter(c.kind, c.filter, 100, ReadView{});
    ASSERT_TRUE(records) << records.error().code_name();
    EXPECT_EQ(ids_of(*records), c.expected);
  }
}

// Registers "log" as an append-only log and "state" as a latest-state collection, then writes
// seven records to each in one batch; log record k1 has no schema id, which the paging test
// checks.
class CollectionTest : public EngineReadsTest {
 protected:
  void SetUp() override {
    EngineReadsTest::SetUp();
    ASSERT_TRUE(write({AdminSchemaWrite{"log", "append_only_log", "{}", "{}"},
                       AdminSchemaWrite{"state", "latest_state", "{}", "{}"}}));
    std::vector<PreparedWrite> items;
    for (int i = 0; i < 7; ++i) {
      items.push_back(OpStoreWrite{"log", "k" + std::to_string(i), "{\"n\":" + std::to_string(i) + "}",
                                   i == 1 ? std::nullopt : std::optional<std::string>("log")});
      items.push_back(OpStoreWrite{"state", "theme", "{\"n\":" + std::to_string(i) + "}", std::nullopt});
    }
    ASSERT_TRUE(write(items));
  }
  // An error yields an empty page, which also ends the paging loop below instead of leaving it
  // looping.
  std::vector<OpStoreRow> page(const std::string& name, std::optional<int64_t> after, uint64_t limit) {
    auto rows = engine->read_collection(name, after, limit);
    EXPECT_TRUE(rows) << rows.error().code_name();
    return rows ? *rows : std::vector<OpStoreRow>{};
  }
};

TEST_F(CollectionTest, PagesVisitEveryMutationOnceInIdOrder) {
  // A latest-state collection keeps its records as state, not as a mutation log.
  EXPECT_TRUE(page("state", std::nullopt, 100).empty());
  {
    const std::string name = "log";
    std::vector<OpStoreRow> seen;
    std::optional<int64_t> after;
    // Each page starts after the id of the last row already seen; seven rows in pages of 3 come as
    // 3, 3 and 1, then an empty page ends the loop.
    while (true) {
      auto rows = page(name, after, 3);
      if (rows.empty()) break;
      EXPECT_LE(rows.size(), 3u);
      seen.insert(seen.end(), rows.begin(), rows.end());
      after = rows.back().id;
    }
    ASSERT_EQ(seen.size(), 7u);
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].collection, name);
      EXPECT_EQ(seen[i].payload, "{\"n\":" + std::to_string(i) + "}");
      EXPECT_EQ(seen[i].op_kind, "append");
      if (i > 0) {
        EXPECT_GT(seen[i].id, seen[i - 1].id);
      }
    }
    // Row 1 is k1, the record written without a schema id, so the rows come back in write order.
    EXPECT_EQ(seen[0].schema_id, "log");
    EXPECT_EQ(seen[1].schema_id, std::nullopt);
    EXPECT_EQ(seen[0].record_key, "k0");
    EXPECT_GT(seen[0].write_cursor, 0);
  }
}

TEST_F(CollectionTest, StartsAndLimits) {
  const auto all = page("log", std::nullopt, 100);
  ASSERT_EQ(all.size(), 7u);
  // No start, 0, a negative value and INT64_MIN all return the whole log, so every id here is
  // above zero.
  for (std::optional<int64_t> start : {std::optional<int64_t>(), std::optional<int64_t>(0),
                                       std::optional<int64_t>(-7), std::optional<int64_t>(INT64_MIN)}) {
    EXPECT_EQ(page("log", start, 100), all);
  }
  // The start is exclusive: after the third row's id the page opens with the fourth.
  EXPECT_EQ(page("log", all[2].id, 100).front(), all[3]);
  EXPECT_TRUE(page("log", all.back().id, 100).empty());
  EXPECT_TRUE(page("log", std::nullopt, 0).empty());
  // Limits past the row count, up to the largest unsigned 64-bit value, return all seven rows
  // without error.
  EXPECT_EQ(page("log", std::nullopt, 5'000'000).size(), 7u);
  EXPECT_EQ(page("log", std::nullopt, std::numeric_limits<uint64_t>::max()).size(), 7u);
  EXPECT_TRUE(page("nothing", std::nullopt, 100).empty());
  // read_mutations returns the same rows as read_collection for this log.
  EXPECT_EQ(*engine->read_mutations("log", std::nullopt, 100), all);
}

TEST_F(EngineReadsTest, BoundaryCrossingsInsideTheInterval) {
  // Interval (100, 200] at instant 200.
  ASSERT_TRUE(write({
      windowed("begins", 150, std::nullopt),
      windowed("ends", 50, 150),
      windowed("both", 120, 180),
      windowed("at-since", 100, std::nullopt),
      windowed("at-instant", 200, std::nullopt),
      windowed("ends-at-instant", 10, 200),
      windowed("later", 500, 900),
      windowed("never", std::nullopt, std::nullopt),
  }));
  ReadView at_200;
  at_200.valid_as_of = 200;
  auto crossings = engine->crossed_boundary_since(100, at_200);
  ASSERT_TRUE(crossings) << crossings.error().code_name();

  struct Expected {
    const char* id;
    std::optional<int64_t> valid_at;
    std::optional<int64_t> invalid_at;
  };
  // "at-since" starts exactly at 100, which is not inside (100, 200], so it is left out;
  // "at-instant" and "ends-at-instant" cross at 200 and count. "later" and "never" cross nothing
  // in the interval.
  const Expected expected[] = {{"begins", 150, std::nullopt},
                               {"ends", std::nullopt, 150},
                               {"both", 120, 180},
                               {"at-instant", 200, std::nullopt},
                               {"ends-at-instant", std::nullopt, 200}};
  ASSERT_EQ(crossings->size(), std::size(expected));
  for (size_t i = 0; i < crossings->size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ((*crossings)[i].node.logical_id, expected[i].id);  // write-cursor order
    EXPECT_EQ((*crossings)[i].became_valid_at, expected[i].valid_at);
    EXPECT_EQ((*crossings)[i].became_invalid_at, expected[i].invalid_at);
  }

  // A since at or past the view's instant leaves an empty interval, so both calls return nothing.
  EXPECT_TRUE(engine->crossed_boundary_since(200, at_200)->empty());
  EXPECT_TRUE(engine->crossed_boundary_since(300, at_200)->empty());

  ReadView unbounded;
  unbounded.include_out_of_window = true;
  unbounded.valid_as_of = 0;  // ignored: no upper end
  // With no upper end, everything after 400 counts, so "later" has both its crossings, at 500 and
  // at 900.
  auto far = engine->crossed_boundary_since(400, unbounded);
  ASSERT_EQ(far->size(), 1u);
  EXPECT_EQ((*far)[0].node.logical_id, "later");
  EXPECT_EQ((*far)[0].became_valid_at, 500);
  EXPECT_EQ((*far)[0].became_invalid_at, 900);
}

TEST_F(EngineReadsTest, BoundaryCrossingsFollowTheExistenceSwitches) {
  ASSERT_TRUE(write({windowed("x", 150, std::nullopt)}));
  ASSERT_TRUE(write({windowed("x", 160, std::nullopt)}));  // supersedes the first version
  NodeWrite pending = windowed("p", 170, std::nullopt);
  pending.state = InitialState::Pending;
  ASSERT_TRUE(write({pending}));

  ReadView view;
  view.valid_as_of = 200;
  // The default view sees only the current version of x (from 160), and the pending row p not at
  // all.
  auto current = engine->crossed_boundary_since(100, view);
  ASSERT_EQ(current->size(), 1u);
  EXPECT_EQ((*current)[0].became_valid_at, 160);

  view.include_superseded = true;
  view.include_inactive = true;
  // With superseded and inactive rows allowed, all three versions cross in write-cursor order: x
  // from 150, x from 160, then p.
  auto all = engine->crossed_boundary_since(100, view);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].became_valid_at, 150);
  EXPECT_EQ((*all)[2].node.logical_id, "p");
}

// After each committed write the very next read already sees it, both by id and in the growing
// list count.
TEST_F(EngineReadsTest, ReadsSeeEachCommittedBatchAtOnce) {
  for (int i = 0; i < 20; ++i) {
    const std::string id = "n" + std::to_string(i);
    ASSERT_TRUE(write({make_node("note", "{}", id)}));
    auto got = engine->read_get(id, ReadView{});
    ASSERT_TRUE(got && *got) << id;
    EXPECT_EQ(engine->read_list("note", {}, 1000, ReadView{})->size(), static_cast<size_t>(i + 1));
  }
}

TEST_F(EngineReadsTest, ReadsNeitherWaitForNorSeeAnOpenWriteTransaction) {
  ASSERT_TRUE(write({make_node("note", "{}", "committed")}));
  auto other = open_managed_connection(engine->path());
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the database's write lock and holds it, uncommitted, until the COMMIT
  // below.
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
  ASSERT_TRUE(other->execute(
      "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, logical_id) VALUES(99, 'note', '{}', 's', 'x')"));
  // The write lock is held: the read answers at once from the last committed state.
  auto listed = engine->read_list("note", {}, 10, ReadView{});
  ASSERT_TRUE(listed) << listed.error().code_name();
  EXPECT_EQ(ids_of(*listed), std::vector<std::string>{"committed"});
  ASSERT_TRUE(other->execute_batch("COMMIT"));
  // After the commit the row inserted over the second connection is listed too.
  EXPECT_EQ(ids_of(*engine->read_list("note", {}, 10, ReadView{})), (std::vector<std::string>{"committed", "x"}));
}

TEST_F(EngineReadsTest, ARowThatIsNotTextFailsTheWholeRead) {
  ASSERT_TRUE(write({make_node("note", "{}", "good")}));
  {
    auto conn = open_managed_connection(engine->path());
    ASSERT_TRUE(conn);
    // Stores the body as a blob instead of text, which the engine's own write path does not do.
    ASSERT_TRUE(conn->execute("UPDATE canonical_nodes SET body = x'00ff' WHERE logical_id = 'good'"));
  }
  // Clears the events recorded so far, so the check below sees only what the failed read recorded.
  recorder->take_events();
  auto listed = engine->read_list("note", {}, 10, ReadView{});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code(), ErrorCode::StorageError);
  EXPECT_TRUE(recorder->take_events().empty()) << "not an SQLite result code: no event";
}

TEST_F(EngineReadsTest, EveryReadFailsWithClosingErrorAfterClose) {
  ASSERT_TRUE(write({make_node("note", "{}", "a")}));
  ASSERT_TRUE(engine->close());
  const ReadView view;
  // Each read, even one with no ids or a limit of 0 that could return without touching storage,
  // fails with ClosingError once the engine is closed.
  const ErrorCode codes[] = {
      engine->read_get("a", view).error().code(),
      engine->read_get_many({}, view).error().code(),
      engine->read_list("note", {}, 0, view).error().code(),
      engine->read_list_filter("note", {{FilterTerm::Kind{"other"}}}, 10, view).error().code(),
      engine->read_collection("c", std::nullopt, 0).error().code(),
      engine->read_mutations("c", std::nullopt, 10).error().code(),
      engine->crossed_boundary_since(0, view).error().code(),
  };
  for (ErrorCode code : codes) EXPECT_EQ(code, ErrorCode::ClosingError);
}

}  // namespace
}  // namespace korvane
