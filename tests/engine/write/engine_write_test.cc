/*
 * Exercises the engine's write path through the EngineTest fixture, whose write, count, text and
 * reopen helpers drive a batch and read single values back. The engine tests cover cursor
 * numbering, supersession of nodes and edges, dangling endpoint counts, operational collections,
 * projection terminal rows and the projection cursor, attribute rows, lifecycle events and
 * counters, and concurrent writers. The MutationCap and Supersession tests skip the engine and
 * call commit_batch on a bare writer. They pass the base cursor and the mutation cap themselves,
 * so each cursor there is base plus the item's position.
 */
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/projection/vector_table.h"
#include "engine/write/batch_commit.h"
#include "engine/write/write_validation.h"
#include "support/engine_fixture.h"
#include "support/open_database.h"

namespace korvane {
namespace {

using lifecycle::EventPhase;
using lifecycle::EventSource;
using lifecycle::EventSurface;
using lifecycle::LifecycleEvent;
using testing::make_edge;
using testing::make_node;

// Adds nothing to EngineTest. Cursors in each test start at 1, as its assertions expect.
class EngineWrite : public testing::EngineTest {};

TEST_F(EngineWrite, CursorsAreConsecutiveAcrossBatchesAndSurviveAFailedOne) {
  // The two nodes carry no logical ids, so neither "a" nor "b" resolves for the edge, and both
  // endpoints count as dangling.
  auto first = write({make_node("note", R"({"t":"a"})"), make_node("note", R"({"t":"b"})"),
                      make_edge("a", "b")});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->row_cursors, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(first->cursor, 3u);
  EXPECT_EQ(first->dangling_edge_endpoints, 2u);

  // The empty kind of the second item refuses the whole batch, so the valid first item is not
  // stored either.
  auto failed = write({make_node("note", "{}"), make_node("", "{}")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), ErrorCode::WriteValidationError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes"), 2);  // nothing of the bad batch

  // Cursor 4 follows straight after 3, so the refused batch used no cursor.
  auto next = write({make_node("note", "{}")});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->row_cursors, (std::vector<uint64_t>{4}));
  // Reopening must restore the last cursor from storage, and the next write continues at 5.
  reopen();
  EXPECT_EQ(engine->last_write_cursor(), 4u);
  EXPECT_EQ(write({make_node("note", "{}")})->cursor, 5u);
}

TEST_F(EngineWrite, NodesWithTheSameLogicalIdSupersedeEvenInOneBatch) {
  // The second version at cursor 2 supersedes the first at cursor 1 even though both are in one
  // batch.
  ASSERT_TRUE(write({make_node("note", R"({"v":1})", "n1"), make_node("note", R"({"v":2})", "n1")}));
  // Each row renders as cursor:superseded_at, or cursor:- while live. "1:2,2:-" means row 1 was
  // superseded by cursor 2.
  EXPECT_EQ(text("SELECT group_concat(write_cursor || ':' || COALESCE(superseded_at, '-'), ',') FROM canonical_nodes"),
            "1:2,2:-");
  ASSERT_TRUE(write({make_node("note", R"({"v":3})", "n1")}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = 'n1' AND superseded_at IS NULL"), 1);
  // count returns the first column of the first row, so this reads the live row's cursor, which is
  // 3.
  EXPECT_EQ(count("SELECT write_cursor FROM canonical_nodes WHERE logical_id = 'n1' AND superseded_at IS NULL"), 3);
  // Superseded rows keep their full-text rows and terminal markers.
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_terminal"), 3);
}

TEST_F(EngineWrite, EdgesSupersedeByLogicalIdAndByEndpointsWhenTheyCarryABody) {
  ASSERT_TRUE(write({make_node("person", "{}", "a"), make_node("person", "{}", "b")}));
  // Cursors 1 and 2 went to the nodes, so the bodiless edges get cursors 3 and 4. Without a body,
  // an edge on the same endpoints leaves the earlier one live.
  ASSERT_TRUE(write({make_edge("a", "b")}));                                 // 3: no body
  ASSERT_TRUE(write({make_edge("a", "b")}));                                 // 4: no body, supersedes nothing
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_edges WHERE superseded_at IS NULL"), 2);
  // With a body, the edge supersedes every live edge on a->b, so only cursor 5 remains live.
  ASSERT_TRUE(write({make_edge("a", "b", std::string("a knows b"))}));        // 5: supersedes 3 and 4
  EXPECT_EQ(text("SELECT group_concat(write_cursor, ',') FROM canonical_edges WHERE superseded_at IS NULL"), "5");
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index_edges WHERE write_cursor = 5"), 1);
  // A bodied edge gets no terminal row at commit because its edge_fact vector is still owed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_terminal WHERE write_cursor = 5"), 0);  // owed a vector
  // The first bodied edge registers the edge_fact vector kind and moves its enqueue cursor to 5.
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_vector_kinds WHERE kind = 'edge_fact'"), 1);
  EXPECT_EQ(count("SELECT last_enqueued_cursor FROM _korvane_projection_state WHERE kind = 'edge_fact'"), 5);

  // A later edge with a body supersedes 5: its (never committed) vector is cleaned up and
  // its cursor gets its terminal row at once.
  ASSERT_TRUE(write({make_edge("a", "b", std::string("a knows b well"), std::string("e1"))}));  // 6
  // Once 5 is superseded, its pending vector is dropped and its terminal row is written at once as
  // up_to_date.
  EXPECT_EQ(count("SELECT state = 'up_to_date' FROM _korvane_projection_terminal WHERE write_cursor = 5"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index_edges WHERE write_cursor = 5"), 1);  // its text stays
  // Reversed endpoints and no body, yet the shared logical id e1 alone supersedes edge 6.
  ASSERT_TRUE(write({make_edge("b", "a", std::nullopt, std::string("e1"))}));  // 7: by logical id
  EXPECT_EQ(text("SELECT group_concat(write_cursor, ',') FROM canonical_edges WHERE superseded_at IS NULL"), "7");
  EXPECT_EQ(count("SELECT superseded_at FROM canonical_edges WHERE write_cursor = 6"), 7);
}

TEST_F(EngineWrite, DanglingEndpointsAreCountedAsTheBatchEnds) {
  // Each case is a batch and the dangling count its receipt must report. All cases share one
  // database, so later batches also see the edges and nodes of earlier ones.
  struct Case {
    std::vector<PreparedWrite> items;
    uint64_t dangling;
  };
  std::vector<Case> cases;
  // Node "a" resolves, and only "b" dangles.
  cases.push_back({{make_node("n", "{}", "a"), make_edge("a", "b")}, 1});
  // Two bodiless edges sharing logical id e report 2.
  cases.push_back({{make_edge("x", "y", std::nullopt, "e"), make_edge("x", "y", std::nullopt, "e")}, 2});
  // Two bodied edges on x->y report 4.
  cases.push_back({{make_edge("x", "y", std::string("f")), make_edge("x", "y", std::string("f"))}, 4});
  // The edge comes before its nodes in the batch, yet reports 0, because endpoints are resolved
  // only after the whole batch.
  cases.push_back({{make_edge("c", "d"), make_node("n", "{}", "c"), make_node("n", "{}", "d")}, 0});
  for (auto& c : cases) {
    auto receipt = write(c.items);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->dangling_edge_endpoints, c.dangling);
  }
}

TEST_F(EngineWrite, OperationalCollections) {
  // Cursors 1 and 2. The events schema requires a field "n".
  ASSERT_TRUE(write({AdminSchemaWrite{"events", "append_only_log", R"({"type":"object","required":["n"]})", "{}"},
                     AdminSchemaWrite{"settings", "latest_state", R"({"type":"object"})", "{}"}}));
  // A record for a collection declared in the same batch is refused.
  auto same_batch = write({AdminSchemaWrite{"later", "latest_state", "{}", "{}"},
                           OpStoreWrite{"later", "k", "{}", std::nullopt}});
  EXPECT_EQ(same_batch.error().code(), ErrorCode::OpStoreError);

  // Cursors 3 to 6, since the refused batch took none.
  ASSERT_TRUE(write({OpStoreWrite{"events", "k1", R"({"n":1})", "events"},
                     OpStoreWrite{"events", "k1", R"({"n":2})", std::nullopt},
                     OpStoreWrite{"settings", "theme", R"({"v":"dark"})", std::nullopt},
                     OpStoreWrite{"settings", "theme", R"({"v":"light"})", "settings"}}));
  // An append_only_log keeps every mutation, even two records under the same key k1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'events'"), 2);
  // A latest_state collection keeps one row per key, the last write wins, and that write has
  // cursor 6.
  EXPECT_EQ(text("SELECT payload_json || '@' || write_cursor FROM operational_state WHERE record_key = 'theme'"),
            "{\"v\":\"light\"}@6");
  // {"m":1} lacks the required "n", so schema validation refuses it.
  EXPECT_EQ(write({OpStoreWrite{"events", "k2", R"({"m":1})", "events"}}).error().code(),
            ErrorCode::SchemaValidationError);

  // Declaring again replaces schema and retention, keeps the kind.
  ASSERT_TRUE(write({AdminSchemaWrite{"settings", "append_only_log", R"({"type":"array"})", R"({"days":3})"}}));
  EXPECT_EQ(text("SELECT kind || ' ' || schema_json || ' ' || retention_json FROM operational_collections WHERE name "
                 "= 'settings'"),
            "latest_state {\"type\":\"array\"} {\"days\":3}");
  // "[1]" passes only the new array schema. settings stays latest_state, so no mutation row is
  // written and the state row is overwritten.
  ASSERT_TRUE(write({OpStoreWrite{"settings", "theme", "[1]", "settings"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'settings'"), 0);
  EXPECT_EQ(text("SELECT payload_json FROM operational_state WHERE record_key = 'theme'"), "[1]");
}

TEST_F(EngineWrite, EveryCursorGetsItsTerminalRowAndTheProjectionCursorFollows) {
  // Four items take cursors 1 to 4, and the op-store write below takes 5. The bodiless edge and
  // the admin item also get terminal rows.
  ASSERT_TRUE(write({make_node("note", R"({"status":"open","t":"x"})"), make_edge("a", "b"),
                     AdminSchemaWrite{"c", "latest_state", "{}", "{}"}, make_node("note", "plain text")}));
  ASSERT_TRUE(write({OpStoreWrite{"c", "k", "{}", std::nullopt}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_terminal WHERE state = 'up_to_date'"), 5);
  // The projection cursor moves to the highest cursor up to which every cursor has its terminal
  // row.
  EXPECT_EQ(text("SELECT value FROM _korvane_open_state WHERE key = 'projection_cursor'"), "5");
  // Only the first body has a "status" field. The second row's status is empty, which gives
  // "open|".
  EXPECT_EQ(text("SELECT group_concat(status, '|') FROM (SELECT status FROM search_index_v2 ORDER BY write_cursor)"),
            "open|");
  // A body that is not a JSON object still gets its text indexed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'plain'"), 1);

  // An edge with a body holds the projection cursor until its vector is committed.
  ASSERT_TRUE(write({make_edge("a", "b", std::string("a fact"))}));  // 6
  ASSERT_TRUE(write({make_node("note", "{}")}));                     // 7
  // Cursor 6 waits for its vector, so cursor 7's terminal row cannot move the projection cursor
  // past 5.
  EXPECT_EQ(text("SELECT value FROM _korvane_open_state WHERE key = 'projection_cursor'"), "5");
}

TEST_F(EngineWrite, AttributeRowsOfDeclaredProjections) {
  {
    // The registry row goes in on a separate connection. The connection is closed at the end of
    // the block, before the engine writes.
    auto conn = open_managed_connection(engine->path());
    ASSERT_TRUE(conn->execute_batch(
        "INSERT INTO _korvane_projection_registry(name, roles, fts_tokenizer) VALUES ('topic', 'filterable,searchable', "
        "'porter unicode61 remove_diacritics 2')"));
  }
  ASSERT_TRUE(write({make_node("note", R"({"topic":"databases"})", "n1")}));
  // The declared projection "topic" gives one attribute row per node version.
  EXPECT_EQ(text("SELECT attr_name || '=' || attr_value FROM canonical_attributes WHERE write_cursor = 1"),
            "topic=databases");
  // Superseding moves the attribute rows to the new version's cursor, 2.
  ASSERT_TRUE(write({make_node("note", R"({"topic":"search"})", "n1")}));  // supersedes: attributes move
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_attributes WHERE write_cursor = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_attributes WHERE write_cursor = 2"), 1);
}

TEST_F(EngineWrite, EventsAndCountersOfEveryOutcome) {
  // Builds an expected event. The source defaults to Engine, since only SQLite errors carry
  // EventSource::Sqlite.
  const auto ev = [](std::optional<std::string_view> code, EventSurface s, EventPhase p,
                     EventSource src = EventSource::Engine) { return LifecycleEvent{code, s, p, src}; };
  ASSERT_TRUE(write({make_node("note", "{}"), make_node("note", "{}")}));
  EXPECT_EQ(recorder->take_events(), (std::vector{ev(std::nullopt, EventSurface::Write, EventPhase::Started),
                                                   ev(std::nullopt, EventSurface::Write, EventPhase::Finished)}));
  // A batch of only admin items reports its events on the Admin surface.
  ASSERT_TRUE(write({AdminSchemaWrite{"a", "latest_state", "{}", "{}"}, AdminSchemaWrite{"b", "latest_state", "{}", "{}"}}));
  EXPECT_EQ(recorder->take_events().front().surface, EventSurface::Admin);

  // An empty batch gets no cursor. A failure emits Started, then Failed on the Write surface, then
  // Failed on the Error surface.
  EXPECT_FALSE(write({}).has_value());
  EXPECT_EQ(recorder->take_events(),
            (std::vector{ev(std::nullopt, EventSurface::Write, EventPhase::Started),
                         ev("WriteValidationError", EventSurface::Write, EventPhase::Failed),
                         ev("WriteValidationError", EventSurface::Error, EventPhase::Failed)}));

  // A commit that fails in SQLite: a trigger aborts the insert.
  {
    auto conn = open_managed_connection(engine->path());
    // The trigger aborts any insert of kind 'bad', so the failure arises inside SQLite's commit
    // and not in validation.
    ASSERT_TRUE(conn->execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON canonical_nodes WHEN NEW.kind = 'bad' "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  auto failed = write({make_node("bad", "{}")});
  EXPECT_EQ(failed.error().code(), ErrorCode::StorageError);
  // The SQLite error event comes before the engine's StorageError events.
  EXPECT_EQ(recorder->take_events(),
            (std::vector{ev(std::nullopt, EventSurface::Write, EventPhase::Started),
                         ev("SQLITE_UNKNOWN", EventSurface::Error, EventPhase::Failed, EventSource::Sqlite),
                         ev("StorageError", EventSurface::Write, EventPhase::Failed),
                         ev("StorageError", EventSurface::Error, EventPhase::Failed)}));
  // Cursors 1 to 4 went to the first two batches, so this write gets 5.
  EXPECT_EQ(write({make_node("note", "{}")})->cursor, 5u);  // the failed batch left no gap
  recorder->take_events();

  // A threshold of 0 ms marks every write slow. The Slow event sits between Started and Finished,
  // which gives three events.
  engine->set_slow_threshold_ms(0);
  ASSERT_TRUE(write({make_node("note", "{}")}));
  auto slow = recorder->take_events();
  ASSERT_EQ(slow.size(), 3u);
  EXPECT_EQ(slow[1].phase, EventPhase::Slow);
  engine->set_slow_threshold_ms(60'000);

  engine->close();
  // Writing after close fails before any storage work, and still emits the three failure events.
  EXPECT_EQ(write({make_node("note", "{}")}).error().code(), ErrorCode::ClosingError);
  EXPECT_EQ(recorder->take_events(),
            (std::vector{ev(std::nullopt, EventSurface::Write, EventPhase::Started),
                         ev("ClosingError", EventSurface::Write, EventPhase::Failed),
                         ev("ClosingError", EventSurface::Error, EventPhase::Failed)}));

  auto counters = engine->counters();
  // Three successful non-admin batches (cursors 1–2, 5, 6) give four rows. The refused, failed and
  // closed writes are not counted.
  EXPECT_EQ(counters.writes, 3u);
  EXPECT_EQ(counters.write_rows, 4u);
  // The admin batch counts once even though it has two items.
  EXPECT_EQ(counters.admin_ops, 1u);
  // Each error code is counted once, however many events it produced.
  EXPECT_EQ(counters.errors, (std::map<std::string, uint64_t>{
                                 {"ClosingError", 1}, {"StorageError", 1}, {"WriteValidationError", 1}}));
}

TEST_F(EngineWrite, EightThreadsGetDistinctGapFreeCursors) {
  // 8 threads × 25 batches × 4 items gives 800 node writes.
  constexpr int kThreads = 8, kBatches = 25, kItems = 4;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own seen[t], so the vectors need no lock. ASSERT_TRUE inside
    // the lambda ends only that thread's loop.
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<PreparedWrite> batch;
        for (int i = 0; i < kItems; ++i) {
          batch.push_back(make_node("note", "{\"t\":" + std::to_string(t) + ",\"b\":" + std::to_string(b) + "}"));
        }
        auto receipt = engine->write(batch);
        ASSERT_TRUE(receipt.has_value());
        seen[t].insert(seen[t].end(), receipt->row_cursors.begin(), receipt->row_cursors.end());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (auto& s : seen) all.insert(s.begin(), s.end());
  // 800 distinct values, with a minimum of 1 and a maximum of 800, means the cursors are exactly 1
  // to 800 with no gap.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kBatches * kItems));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(kThreads * kBatches * kItems));
  // Reads the count through a reader connection, so every batch must be visible to readers after
  // commit. A null count counts as 0.
  auto readable = engine->dispatch_read<int64_t>([](ReaderContext& ctx) -> sql::SqlResult<int64_t> {
    auto n = ctx.connection.query_int64("SELECT COUNT(*) FROM canonical_nodes");
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
  });
  EXPECT_EQ(readable.value_or(0), kThreads * kBatches * kItems);
}

TEST(MutationCap, TrimsTheOldestNonExemptRowsAboveTheHighWaterMark) {
  testing::TempDir dir;
  auto db = testing::open_database(dir.file("mem.db"));
  ASSERT_TRUE(db.has_value());
  auto& w = db->opened.writer;
  // Inserts both collections directly, with the six columns the table takes.
  ASSERT_TRUE(w.execute_batch(
      "INSERT INTO operational_collections VALUES ('log', 'append_only_log', '{}', '{}', 1, 0),"
      "('excise_source_audit', 'append_only_log', '{}', '{}', 1, 0)"));
  auto record = [](std::string collection) {
    return PreparedWrite(OpStoreWrite{std::move(collection), "k", "{}", std::nullopt});
  };
  uint64_t base = 0;
  auto commit = [&](std::vector<PreparedWrite> items, uint64_t cap) {
    // Every item is classed AppendOnlyLog, so each record adds a mutation row.
    std::vector<WriteItemClass> classes(items.size(), WriteItemClass::AppendOnlyLog);
    ASSERT_TRUE(commit_batch(w, items, classes, base, cap).has_value());
    // Advances the base so the next batch's cursors continue after this one's.
    base += items.size();
  };
  // Cursors 1 and 2 in the exempt audit collection.
  commit({record("excise_source_audit"), record("excise_source_audit")}, 10);
  // Cursors 3 to 13 give 11 log rows. Trimming waits until the count exceeds cap + 1 = 11.
  commit(std::vector<PreparedWrite>(11, record("log")), 10);  // 11 <= 10 + 1: nothing trimmed
  EXPECT_EQ(w.query_int64("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'log'")->value_or(0), 11);
  commit({record("log")}, 10);  // 12 > 11: back to 10, the oldest first
  EXPECT_EQ(w.query_int64("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'log'")->value_or(0), 10);
  // Cursor 14 makes 12 rows, which trims back to 10 by dropping cursors 3 and 4, so 5 is now the
  // oldest.
  EXPECT_EQ(w.query_int64("SELECT MIN(write_cursor) FROM operational_mutations WHERE collection_name = 'log'")
                ->value_or(0),
            5);
  // The audit rows are not trimmed, although only 2 rows stay far below the cap.
  EXPECT_EQ(w.query_int64("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = "
                          "'excise_source_audit'")->value_or(0),
            2);
  // With a cap of 0 there is no limit, so 10 + 5 = 15 rows.
  commit(std::vector<PreparedWrite>(5, record("log")), 0);  // cap 0: never trimmed
  EXPECT_EQ(w.query_int64("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'log'")->value_or(0), 15);
}

// A statement on a full-text table writes out the pending full-text rows of the whole
// transaction, so superseding row by row through one would cut a batch's full-text rows
// into a segment each. The full-text attribute rows of superseded nodes go in one
// statement per batch, and none runs when the superseded rows had no attribute rows.
TEST(Supersession, FullTextAttributeRowsOfABatchGoInOneStatement) {
  struct Case {
    // Each case is SQL for the projection registry, the number of DELETE statements on
    // property_search_index expected while superseding, and the property rows expected to remain.
    const char* registry;
    int deletes;
    int indexed_rows;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"INSERT INTO _korvane_projection_registry(name, roles, fts_tokenizer) VALUES ('topic', "
       "'filterable,searchable', 'porter unicode61 remove_diacritics 2')",
       1, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry);
    testing::TempDir dir;
    auto db = testing::open_database(dir.file("mem.db"));
    ASSERT_TRUE(db.has_value());
    auto& w = db->opened.writer;
    // The engine's open creates the 384-dimension vector partition. The bare database is set up
    // the same way so that node commits behave alike.
    ASSERT_TRUE(ensure_vector_partition(w, 384).has_value());  // as the open leaves it
    ASSERT_TRUE(w.execute_batch(c.registry));
    uint64_t base = 0;
    // Writes nodes n0 to n39 with the given topic. The second call supersedes all 40 from the
    // first.
    auto versions = [&](const std::string& topic) {
      std::vector<PreparedWrite> items;
      for (int i = 0; i < 40; ++i) {
        items.push_back(make_node("note", R"({"topic":")" + topic + R"(", "text":"body )" + std::to_string(i) + R"("})",
                                  "n" + std::to_string(i)));
      }
      std::vector<WriteItemClass> classes(items.size(), WriteItemClass::Node);
      ASSERT_TRUE(commit_batch(w, items, classes, base, 0).has_value());
      base += items.size();
    };
    versions("databases");
    int deletes = 0;
    // Tracing covers only the superseding batch. The callback counts statements that start with
    // that DELETE.
    sqlite3_trace_v2(
        w.raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* counter, void*, void* text) {
          if (std::string_view(static_cast<const char*>(text)).starts_with("DELETE FROM property_search_index ")) {
            ++*static_cast<int*>(counter);
          }
          return 0;
        },
        &deletes);
    versions("search");
    // Tracing is switched off before `deletes` leaves scope, because the callback holds its
    // address.
    sqlite3_trace_v2(w.raw(), 0, nullptr, nullptr);
    EXPECT_EQ(deletes, c.deletes);
    auto rows = [&](const std::string& sql) { return w.query_int64(sql)->value_or(-1); };
    EXPECT_EQ(rows("SELECT COUNT(*) FROM property_search_index"), c.indexed_rows);
    // All surviving property rows belong to the new versions, cursors 41 to 80.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM property_search_index WHERE write_cursor > 40"), c.indexed_rows);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM property_search_index WHERE property_search_index MATCH 'databases'"), 0);
    // The superseded versions at cursors 1 to 40 keep no attribute rows.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM canonical_attributes WHERE write_cursor <= 40"), 0);
  }
}

// Random and malformed items: each batch is refused with a typed error or commits cleanly.
TEST_F(EngineWrite, RandomItemsGiveTypedErrorsOrCleanCommits) {
  // The pattern refuses any "s" that is not lowercase letters only, so most random strings fail
  // schema validation.
  ASSERT_TRUE(write({AdminSchemaWrite{"log", "append_only_log",
                                      R"({"type":"object","properties":{"s":{"type":"string","pattern":"^[a-z]+$"}}})",
                                      "{}"}}));
  // A fixed seed makes every round reproducible when a failure is reported by round number.
  std::mt19937_64 rng(7);
  auto random_text = [&](size_t max_len) {
    // Length runs from 0 to max_len, and bytes from 0 to 255. That includes NUL and byte sequences
    // that are not valid UTF-8.
    std::string s(rng() % (max_len + 1), '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 256);
    return s;
  };
  auto random_json = [&]() -> std::string {
    switch (rng() % 8) {
      // The bracket counts are drawn separately, so nesting is deep and usually unbalanced.
      case 0: return std::string(rng() % 3000, '[') + "1" + std::string(rng() % 3000, ']');
      case 1: return "{\"s\":\"" + std::string(100000, 'a') + "\"}";
      case 2: return "{\"s\":\"" + random_text(20) + "\"}";
      case 3: return std::to_string(static_cast<double>(rng())) + "e308";
      case 4: return "{\"n\":1e999999}";
      // The explicit length of 10 keeps the embedded NUL byte.
      case 5: return std::string("{\"a\":\"\0\"}", 10);
      case 6: return random_text(50);
      default: return "{\"s\":\"abc\"}";
    }
  };
  // One time in three the epoch is absent. Otherwise it is any 64-bit value, negative included.
  auto random_epoch = [&]() -> std::optional<int64_t> {
    if (rng() % 3 == 0) return std::nullopt;
    return static_cast<int64_t>(rng());
  };
  int committed = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<PreparedWrite> batch;
    // Each batch holds 1 to 8 items of mixed kinds.
    for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) {
      switch (rng() % 4) {
        case 0: {
          NodeWrite node = make_node(random_text(6), random_json(), rng() % 2 ? std::optional(random_text(4)) : std::nullopt,
                                     random_text(5));
          node.valid_from = random_epoch();
          node.valid_until = random_epoch();
          batch.push_back(node);
          break;
        }
        case 1: {
          EdgeWrite edge = make_edge(random_text(3), random_text(3), rng() % 2 ? std::optional(random_json()) : std::nullopt,
                                     rng() % 2 ? std::optional(random_text(3)) : std::nullopt, random_text(4));
          edge.t_valid = random_epoch();
          edge.t_invalid = random_epoch();
          batch.push_back(edge);
          break;
        }
        case 2:
          batch.push_back(OpStoreWrite{rng() % 2 ? "log" : random_text(3), random_text(3), random_json(),
                                       rng() % 2 ? std::optional<std::string>("log") : std::nullopt});
          break;
        default:
          batch.push_back(AdminSchemaWrite{random_text(4), rng() % 2 ? "latest_state" : random_text(5), random_json(),
                                           rng() % 2 ? "{}" : random_json()});
      }
    }
    auto result = write(batch);
    if (result) {
      ++committed;
    } else {
      ++refused;
      // Bad input must come back as a typed refusal. A StorageError would mean the input reached
      // SQLite and failed there.
      EXPECT_NE(result.error().code(), ErrorCode::StorageError) << "round " << round;
    }
  }
  EXPECT_GT(committed, 0);
  EXPECT_GT(refused, 0);
  // After 400 mixed rounds, SQLite must still find the database file consistent.
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace korvane
