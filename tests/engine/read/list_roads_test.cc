// Lists with predicates on the fixed paths read through each path's index, and answer
// exactly as a list that reads every row of the kind: the same typed comparisons, the same
// rows in the same order, the same limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>

#include "engine/read/node_reads.h"
#include "engine/store/filter_lookups.h"
#include "support/derived_rows_fixture.h"
#include "support/engine_fixture.h"

namespace korvane {
namespace {

using testing::make_node;

// The plan's lines of a statement, one text.
std::string plan_of(sql::Connection& conn, const std::string& sql) {
  // Each EXPLAIN QUERY PLAN row carries its readable detail in column 3. value_or(false) ends the
  // loop both at the last row and on an error.
  auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  std::string plan;
  while (stmt && stmt->step().value_or(false)) plan += stmt->column_text(3) + "\n";
  return plan;
}

// The index an open makes for a path.
std::string path_index(std::string_view path) {
  // An open's index on a path is built on (path value, kind), so it is found by that expression
  // text among the canonical_nodes lookups. An empty name means there is none, and the test treats
  // that as a failure.
  const std::string expression = "(" + path_value_sql(path) + ", kind)";
  for (const LookupMadeAtOpen& lookup : lookups_made_at_open()) {
    if (lookup.table == "canonical_nodes" && lookup.sql.find(expression) != std::string_view::npos) {
      return std::string(lookup.name);
    }
  }
  return "";
}

class ListPlans : public testing::DerivedRowsTest {};

// Covers every allowlisted path, with an integer, a text and a boolean value, both in the current
// view and in a view that includes superseded and out-of-window rows.
TEST_F(ListPlans, EveryFixedPathIsReadThroughItsIndex) {
  ReadView now;
  ReadView history;
  history.include_superseded = true;
  history.include_out_of_window = true;
  for (std::string_view path : kPredicatePathAllowlist) {
    SCOPED_TRACE(std::string(path));
    const std::string index = path_index(path);
    ASSERT_FALSE(index.empty()) << "no index of the path";
    for (const PredicateValue& value : {PredicateValue(int64_t{3}), PredicateValue(std::string("x")), PredicateValue(true)}) {
      for (const ReadView& view : {now, history}) {
        const std::vector<Predicate> equal = {*Predicate::json_path_eq(std::string(path), value)};
        // ByIndex with an equality must read through the path index with no temporary sort.
        const std::string plan = plan_of(conn(), list_sql(equal, view, 100, ListRoad::ByIndex));
        EXPECT_NE(plan.find("USING INDEX " + index), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;  // its rows come in rowid order
        const Predicate range = *Predicate::json_path_compare(std::string(path), value, ComparisonOp::Gte);
        // The probe for a range is answered from the index alone.
        const std::string probe = plan_of(conn(), list_probe_sql(range));
        EXPECT_NE(probe.find("USING COVERING INDEX " + index), std::string::npos) << probe;
        // ByRows reaches its rows without scanning the whole table and without a sort.
        const std::string by_rows = plan_of(conn(), list_sql({range}, view, 100, ListRoad::ByRows));
        EXPECT_EQ(by_rows.find("SCAN canonical_nodes"), std::string::npos) << by_rows;
        EXPECT_EQ(by_rows.find("TEMP B-TREE"), std::string::npos) << by_rows;
        // The road of many rows reads as before, by kind.
        const std::string by_kind = plan_of(conn(), list_sql({range}, view, 100, ListRoad::ByKind));
        EXPECT_NE(by_kind.find("USING INDEX canonical_nodes_kind_idx (kind=?)"), std::string::npos) << by_kind;
        EXPECT_EQ(by_kind.find("TEMP B-TREE"), std::string::npos) << by_kind;
      }
    }
  }
  // A search's status filter reaches its rows through the status index, nodes and edges.
  for (const char* table : {"canonical_nodes", "canonical_edges"}) {
    const std::string plan =
        plan_of(conn(), std::string("SELECT write_cursor FROM ") + table + " WHERE " + path_value_sql("$.status") + " = ?1");
    EXPECT_NE(plan.find(std::string("USING INDEX ") + table + "_status_path_idx"), std::string::npos) << plan;
  }
}

// ---- the answers -------------------------------------------------------------------

class ListAnswers : public testing::EngineTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // A value at a path: an integer, a text (now and then the text of a number), a boolean,
  // a real number, an array, null, or nothing.
  static std::string value(std::mt19937& rng) {
    // Nine cases: 0 gives 0..5, 1 gives -2..3, 2 a quoted digit, 3 one of two words, 4 a boolean,
    // 5 a real, 6 an array, 7 null, and 8 the empty string, which leaves the key out.
    switch (rng() % 9) {
      case 0: return std::to_string(rng() % 6);
      case 1: return std::to_string(static_cast<int>(rng() % 6) - 2);
      case 2: return "\"" + std::to_string(rng() % 6) + "\"";
      case 3: return rng() % 2 ? "\"open\"" : "\"done\"";
      case 4: return rng() % 2 ? "true" : "false";
      case 5: return "2.5";
      case 6: return "[\"a\",\"b\"]";
      case 7: return "null";
      default: return "";
    }
  }

  // Six batches of 250 nodes, 1500 in all, written one batch per write.
  void write_corpus(uint32_t seed) {
    std::mt19937 rng(seed);
    for (int batch = 0; batch < 6; ++batch) {
      std::vector<PreparedWrite> items;
      for (int i = 0; i < 250; ++i) {
        std::string body;
        // About one body in 15 is not valid JSON: plain words, or an object cut short.
        if (rng() % 15 == 0) {
          body = rng() % 2 ? "not json at all" : R"({"status": "open", )";
        } else {
          body = "{";
          for (std::string_view path : kPredicatePathAllowlist) {
            const std::string v = value(rng);
            if (v.empty()) continue;
            // substr(2) drops the path's first two characters, the "$." of a path like "$.status",
            // to make the key. The comma is added only once something follows the opening brace.
            body += (body.size() > 1 ? ", \"" : "\"") + std::string(path.substr(2)) + "\": " + v;
          }
          body += "}";
        }
        // note is listed twice, so about half the nodes are notes.
        static const char* const kKinds[] = {"note", "note", "todo", "event"};
        const uint32_t id = rng() % 1200;  // ids recur: later versions supersede earlier ones
        // One node in ten has no logical id. The rest draw from 1200 ids over 1500 writes.
        NodeWrite node = make_node(kKinds[rng() % 4], body,
                                   rng() % 10 == 0 ? std::nullopt : std::optional<std::string>("n" + std::to_string(id)));
        // About one node in ten expires at 1000, before the instant 2000 of the current view
        // below.
        if (rng() % 10 == 0) node.valid_until = 1000;
        items.push_back(std::move(node));
      }
      // ASSERT ends only write_corpus. The test's loop stops on HasFailure instead.
      ASSERT_TRUE(write(std::move(items)));
    }
  }

  // Integer values -1..4 beside digit texts such as "3" let a path hold both 3 and "3", with only
  // the type telling them apart. One time in three the predicate is an equality; otherwise it uses
  // one of the first four ComparisonOp values.
  static Predicate predicate(std::mt19937& rng) {
    const std::string path(kPredicatePathAllowlist[rng() % kPredicatePathAllowlist.size()]);
    PredicateValue value;
    switch (rng() % 4) {
      case 0: value = static_cast<int64_t>(rng() % 6) - 1; break;
      case 1: value = std::to_string(rng() % 6); break;
      case 2: value = std::string(rng() % 2 ? "open" : "done"); break;
      default: value = rng() % 2 == 0; break;
    }
    if (rng() % 3 == 0) return *Predicate::json_path_eq(path, value);
    return *Predicate::json_path_compare(path, value, static_cast<ComparisonOp>(rng() % 4));
  }
};

// The rows of a list statement of `road`. ByKind as the build before the path indexes wrote
// it (json_extract's value, no order asked) when `as_before`.
std::vector<NodeRecord> read_every_row(sql::Connection& conn, const std::string& kind,
                                       const std::vector<Predicate>& predicates, uint64_t limit, const ReadView& view,
                                       bool as_before = true) {
  // The reference is the ByKind statement. With as_before, each +CASE WHEN json_valid(body) THEN
  // json_extract(...) END becomes the bare json_extract and the ORDER BY rowid is removed, and the
  // check confirms that no CASE is left.
  std::string sql = list_sql(predicates, view, limit, ListRoad::ByKind);
  if (as_before) {
    sql = std::regex_replace(
        sql, std::regex(R"(\+CASE WHEN json_valid\(body\) THEN (json_extract\(body, '[$.a-z_]+'\)) END)"), "$1");
    sql = std::regex_replace(sql, std::regex(" ORDER BY canonical_nodes.rowid"), "");
    EXPECT_EQ(sql.find("CASE"), std::string::npos) << sql;
  }
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  std::vector<NodeRecord> out;
  if (!stmt) return out;
  // Parameters: ?1 is the kind, then one per predicate from ?2, then the instant only when the
  // window applies. Booleans bind as 1 or 0. With two predicates, the instant goes in ?4.
  EXPECT_TRUE(stmt->bind_text(1, kind));
  const int p = static_cast<int>(predicates.size());
  for (int i = 0; i < p; ++i) {
    const PredicateValue& value = predicates[static_cast<size_t>(i)].value();
    bool bound = false;
    if (const auto* number = std::get_if<int64_t>(&value)) bound = stmt->bind_int64(i + 2, *number).has_value();
    if (const auto* flag = std::get_if<bool>(&value)) bound = stmt->bind_int64(i + 2, *flag ? 1 : 0).has_value();
    if (const auto* text = std::get_if<std::string>(&value)) bound = stmt->bind_text(i + 2, *text).has_value();
    EXPECT_TRUE(bound);
  }
  if (!view.include_out_of_window) {
    EXPECT_TRUE(stmt->bind_int64(p + 2, view.instant()));
  }
  while (stmt->step().value_or(false)) {
    // Columns 0..3 in NodeRecord's field order.
    out.push_back(NodeRecord{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_int64(3)});
  }
  return out;
}

TEST_P(ListAnswers, EqualReadingEveryRowOfTheKind) {
  write_corpus(GetParam());
  // The rows as the file holds them, without the path indexes: a copy.
  ASSERT_TRUE(engine->close());
  const std::string copy = dir.file("without-indexes.db");
  std::filesystem::copy_file(dir.file("mem.db"), copy);
  auto plain = open_managed_connection(copy);
  ASSERT_TRUE(plain.has_value());
  // The copy loses every index listed as made at open, so its answers come without them.
  for (const LookupMadeAtOpen& lookup : lookups_made_at_open()) {
    if (lookup.type == LookupMadeAtOpen::Type::Index) {
      ASSERT_TRUE(plain->execute_batch("DROP INDEX " + std::string(lookup.name)));
    }
  }
  // reopen brings the engine back on the original file. indexed is a second connection to that
  // file.
  reopen();
  auto indexed = open_managed_connection(dir.file("mem.db"));
  ASSERT_TRUE(indexed.has_value());
  // Predicates come from a separate stream seeded from the same parameter.
  std::mt19937 rng(GetParam() * 31);
  ReadView now;
  // At 2000, the nodes that expire at 1000 are out of the window.
  now.valid_as_of = 2000;
  ReadView history;
  history.include_superseded = true;
  history.include_inactive = true;
  history.include_out_of_window = true;
  int lists = 0;
  // The loop stops at the first failure rather than repeating it.
  for (int round = 0; round < 150 && !HasFailure(); ++round) {
    std::vector<Predicate> predicates = {predicate(rng)};
    if (rng() % 3 == 0) predicates.push_back(predicate(rng));
    static const char* const kKinds[] = {"note", "todo", "event", "absent"};
    const std::string kind = kKinds[rng() % 4];
    // Limits 1 and 7 cut most answers short, so both sides must choose the same first rows. The
    // largest uint64 is passed as a limit too.
    for (uint64_t limit : {uint64_t{1}, uint64_t{7}, uint64_t{500}, std::numeric_limits<uint64_t>::max()}) {
      for (const ReadView& view : {now, history}) {
        // The "absent" kind has no rows, so both sides must return an empty list.
        auto got = engine->read_list(kind, predicates, limit, view);
        ASSERT_TRUE(got.has_value()) << got.error().code_name();
        const auto expected = read_every_row(*plain, kind, predicates, limit, view);
        // Compares the engine's list with the copy read the old way. On a mismatch, the message
        // shows the ByIndex statement.
        ASSERT_EQ(*got, expected) << list_sql(predicates, view, limit, ListRoad::ByIndex);
        // The road of many rows, beside the indexes.
        ASSERT_EQ(read_every_row(*indexed, kind, predicates, limit, view, false), expected);
        ++lists;
      }
    }
  }
  // 150 rounds times 4 limits times 2 views makes 1200 lists, so no round was skipped.
  EXPECT_EQ(lists, 150 * 4 * 2);
}

// Two corpus seeds, and each also seeds the predicates through GetParam() * 31.
INSTANTIATE_TEST_SUITE_P(Seeds, ListAnswers, ::testing::Values(1u, 2u));

}  // namespace
}  // namespace korvane
