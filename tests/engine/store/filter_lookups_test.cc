// The lookups an open makes beside the migration steps (the path indexes and the batch
// times): a build that knows nothing of them writes, erases and purges through them, and
// the next open of this version finds its rows; and the batch times themselves.
#include "engine/store/filter_lookups.h"

#include <gtest/gtest.h>

#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "engine/store/batch_times.h"
#include "support/derived_rows_fixture.h"
#include "support/engine_fixture.h"

namespace korvane {
namespace {

using testing::make_node;

std::vector<std::string> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> ids;
  for (const SearchHit& hit : hits) ids.push_back(hit.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class FilterLookups : public testing::EngineTest {
 protected:
  std::vector<std::string> search(std::optional<SearchFilter> filter) {
    HybridSearchRequest request;
    request.query = "heron";
    request.limit = 100;
    request.filter = std::move(filter);
    auto found = engine->search_reranked_view_with_limit(request);
    EXPECT_TRUE(found.has_value()) << found.error().text();
    return found ? ids_of(found->results) : std::vector<std::string>{};
  }
};

// What the build before this one runs when it writes (its batch statement, supersession,
// transitions), erases and purges (deleting canonical rows), on a file this version wrote:
// every body it accepts (not JSON, cut short, nested past SQLite's JSON depth, not UTF-8)
// goes through the indexes, which stay sound; the next open gives its rows a range of no
// known time, and filters and lists read them by their bodies.
TEST_F(FilterLookups, TheBuildBeforeWritesErasesAndPurgesThroughThem) {
  ASSERT_TRUE(write({make_node("note", R"({"text":"heron one","status":"open"})", "a"),
                     make_node("note", R"({"text":"heron two","status":"done"})", "b")}));
  ASSERT_TRUE(engine->close());
  {
    auto conn = open_managed_connection(dir.file("mem.db"));
    ASSERT_TRUE(conn.has_value());
    const std::string deep = std::string(2000, '[') + "\"heron\"" + std::string(2000, ']');
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"c", R"({"text":"heron three","status":"open"})"}, {"d", "heron status open, not JSON"},
        {"e", R"({"text":"heron cut", "status": )"},       {"f", deep},
        {"g", R"({"text":"heron object","status":{"open":1}})"},
        {"h", "heron \xff\xfe not UTF-8"},                 {"i", R"({"text":"heron erased","status":"open"})"}};
    ASSERT_TRUE(conn->execute_batch("BEGIN IMMEDIATE"));
    int64_t cursor = 100;
    for (const auto& [id, body] : bodies) {
      auto done = conn->execute(
          "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, logical_id, row_kind, state, reason, "
          "valid_from, valid_until) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
          ++cursor, "note", body, id == "i" ? "erased" : "older", id, "leaf", "active", nullptr, nullptr, nullptr);
      ASSERT_TRUE(done.has_value()) << id << ": " << done.error().message;
      ASSERT_TRUE(conn->execute("INSERT INTO search_index(body, kind, write_cursor) VALUES(?1, 'note', ?2)", body, cursor));
    }
    for (const char* body : std::initializer_list<const char*>{R"({"fact":"heron flies","status":"open"})", "not json", nullptr}) {
      auto done = conn->execute(
          "INSERT INTO canonical_edges(write_cursor, kind, from_id, to_id, source_id, logical_id, body, t_valid, "
          "t_invalid, confidence, extractor_model_id, temporal_fallback) VALUES(?1, 'saw', 'a', 'c', 'older', NULL, ?2, "
          "NULL, NULL, NULL, NULL, NULL)",
          ++cursor, body ? std::optional<std::string>(body) : std::nullopt);
      ASSERT_TRUE(done.has_value()) << done.error().message;
    }
    // A new version of b, a transition, an erasure and a purge.
    ASSERT_TRUE(conn->execute("UPDATE canonical_nodes SET superseded_at = ?1 WHERE logical_id = 'b' AND "
                              "superseded_at IS NULL", ++cursor));
    const std::string again = R"({"text":"heron two again","status":"open"})";
    ASSERT_TRUE(conn->execute(
        "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, logical_id) VALUES(?1, 'note', ?2, 'older', 'b')",
        cursor, again));
    ASSERT_TRUE(conn->execute("INSERT INTO search_index(body, kind, write_cursor) VALUES(?1, 'note', ?2)", again, cursor));
    ASSERT_TRUE(conn->execute("UPDATE canonical_nodes SET state = 'deleted' WHERE logical_id = 'g'"));
    ASSERT_TRUE(conn->execute("DELETE FROM canonical_nodes WHERE source_id = 'erased'"));
    ASSERT_TRUE(conn->execute("DELETE FROM canonical_nodes WHERE logical_id = 'g'"));
    ASSERT_TRUE(conn->execute_batch("COMMIT"));
    EXPECT_EQ(conn->query_text("PRAGMA integrity_check")->value_or(""), "ok");
  }
  reopen();
  // The rows the build before wrote lie in a range of no known time.
  EXPECT_EQ(text("SELECT first_cursor || '-' || last_cursor FROM _korvane_batch_times WHERE created_at IS NULL"),
            "3-" + std::to_string(count("SELECT MAX(write_cursor) FROM canonical_nodes")));
  SearchFilter open;
  open.status = "open";
  EXPECT_EQ(search(open), (std::vector<std::string>{"a", "b", "c"}));
  SearchFilter written_by_this_version;
  written_by_this_version.created_after = 0;
  EXPECT_EQ(search(written_by_this_version), (std::vector<std::string>{"a"}));  // b's new version: no known time
  auto listed = engine->read_list("note", {*Predicate::json_path_eq("$.status", std::string("open"))}, 100, ReadView{});
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const NodeRecord& record : *listed) ids.push_back(record.logical_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b"}));  // in the kind index's order
}

// An index another program dropped is made again by the next open, and so is a dropped
// batch-times table (empty: its rows' times are then unknown); one replaced under its name
// is refused as damage naming it, and the file is left as it was.
TEST_F(FilterLookups, AnOpenMakesWhatTheFileLacksAndRefusesWhatItHoldsOtherwise) {
  ASSERT_TRUE(write({make_node("note", R"({"status":"open"})", "a")}));
  ASSERT_TRUE(engine->close());
  {
    auto conn = open_managed_connection(dir.file("mem.db"));
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch(
        "DROP INDEX canonical_nodes_priority_path_idx; DROP INDEX canonical_nodes_status_path_idx; "
        "DROP TABLE _korvane_batch_times"));
  }
  reopen();
  {
    auto conn = open_managed_connection(dir.file("mem.db"));
    ASSERT_TRUE(conn.has_value());
    for (const LookupMadeAtOpen& lookup : lookups_made_at_open()) {
      auto stored = conn->query_text("SELECT sql FROM sqlite_schema WHERE name = ?1", std::string(lookup.name));
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->value_or(""), lookup.sql);
    }
  }
  EXPECT_EQ(text("SELECT first_cursor || '-' || last_cursor || ' ' || quote(created_at) FROM _korvane_batch_times"),
            "1-1 NULL");
  ASSERT_TRUE(engine->close());
  engine.reset();
  {
    auto conn = open_managed_connection(dir.file("mem.db"));
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch(
        "DROP INDEX canonical_nodes_status_path_idx; CREATE INDEX canonical_nodes_status_path_idx ON canonical_nodes(kind)"));
  }
  const std::string before = testing::read_file(dir.file("mem.db"));
  auto refused = Engine::open_with_choice(dir.file("mem.db"), NoEmbedderChoice{});
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(std::holds_alternative<Corruption>(refused.error()));
  EXPECT_NE(describe_open_error(refused.error()).find("canonical_nodes_status_path_idx"), std::string::npos);
  EXPECT_EQ(testing::read_file(dir.file("mem.db")), before);
}

// ---- the batch times ---------------------------------------------------------------

class BatchTimes : public testing::DerivedRowsTest {};

TEST_F(BatchTimes, RecordResolveAndSettle) {
  ASSERT_TRUE(record_batch_time(conn(), 1, 10, 500));
  ASSERT_TRUE(record_batch_time(conn(), 11, 11, 400));  // a clock set back: kept at 500
  ASSERT_TRUE(record_batch_time(conn(), 12, 20, 600));
  const std::pair<int64_t, std::optional<int64_t>> times[] = {
      {0, std::nullopt}, {1, 500}, {10, 500}, {11, 500}, {12, 600}, {20, 600}, {21, std::nullopt}};
  for (const auto& [cursor, time] : times) EXPECT_EQ(recorded_creation_time(conn(), cursor).value(), time) << cursor;
  EXPECT_EQ(batches_since(conn(), 550, 8).value(), (std::vector<CursorRange>{{12, 20}}));
  EXPECT_EQ(batches_since(conn(), 0, 2).value(), std::nullopt);  // more than 2 ranges
  // The last cursor handed out is 30 (another build wrote 21 to 30): a range of no known time.
  ASSERT_TRUE(settle_batch_times(conn(), 30));
  EXPECT_EQ(ranges_of_unknown_time(conn(), 8).value(), (std::vector<CursorRange>{{21, 30}}));
  EXPECT_EQ(recorded_creation_time(conn(), 25).value(), std::nullopt);
  ASSERT_TRUE(settle_batch_times(conn(), 30));  // nothing more to do
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_batch_times"), 4);
  // Cursors from 16 on were never kept (their rows are gone): they will be handed out again.
  ASSERT_TRUE(settle_batch_times(conn(), 15));
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_batch_times"), 3);
  EXPECT_EQ(batches_since(conn(), 550, 8).value(), (std::vector<CursorRange>{{12, 15}}));
  ASSERT_TRUE(record_batch_time(conn(), 16, 16, 700));
  EXPECT_EQ(recorded_creation_time(conn(), 16).value(), 700);
}

}  // namespace
}  // namespace korvane
