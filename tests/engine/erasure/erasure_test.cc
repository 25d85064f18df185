// Erasure by source, purge and their completion at rest, through the engine: reports,
// audit records, refusals, cursor bookkeeping, obligations and the WAL checkpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "engine/store/connection_setup.h"
#include "engine/store/deferred_transaction.h"
#include "engine/erasure/erasure_obligations.h"
#include "engine/projection/projection_cursor.h"
#include "support/engine_fixture.h"
#include "support/telemetry_session.h"

namespace korvane::testing {
namespace {

using S = LifecycleState;

// Fixture for erasure tests, built on EngineTest: its helpers reach the store through `engine` and
// through the fixture's `count`, `text` and `write`.
class ErasureTest : public EngineTest {
 protected:
  // Fixes the engine's own database path, so a test only names the sink and the JSON array of ids
  // for the record.
  std::string record_of_session(const std::string& sink, const std::string& ids) {
    return testing::record_of_session(engine->path(), sink, ids);
  }
  // Each node is of kind "note". Passing std::nullopt for the logical id writes a node that has no
  // logical id.
  NodeWrite node(std::string body, std::optional<std::string> logical_id, std::string source) {
    return make_node("note", std::move(body), std::move(logical_id), std::move(source));
  }
  // make_edge takes no source, so the source is set on the result afterwards. Erasure by source
  // depends on it.
  EdgeWrite edge(std::string from, std::string to, std::optional<std::string> body, std::string source) {
    EdgeWrite e = make_edge(std::move(from), std::move(to), std::move(body));
    e.source_id = std::move(source);
    return e;
  }
  // Returns the cursor of the batch's last item, since each item takes one cursor. A failed write
  // is flagged by the EXPECT and yields 0, so the test goes on with a cursor no write ever gets.
  uint64_t write_ok(std::vector<PreparedWrite> items) {
    auto receipt = write(std::move(items));
    EXPECT_TRUE(receipt.has_value());
    return receipt ? receipt->cursor : 0;
  }
  // Counts every derived row tagged with one write cursor: the six projection tables and
  // canonical_attributes by their write_cursor column, plus the vector table, whose rowid is the
  // cursor itself.
  int64_t rows_of_cursor(int64_t cursor) {
    const std::string c = std::to_string(cursor);
    int64_t total = 0;
    for (const char* table : {"search_index", "search_index_v2", "search_index_edges", "_korvane_vector_rows",
                              "_korvane_projection_terminal", "canonical_attributes", "property_search_index"}) {
      total += count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE write_cursor = " + c);
    }
    return total + count("SELECT COUNT(*) FROM vector_default WHERE rowid = " + c);
  }
  // Size in bytes of the database's "-wal" file. A missing file counts as 0, the same as a
  // truncated one.
  uint64_t wal_size() {
    struct stat st {};
    return ::stat((engine->path() + "-wal").c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
};

// Source "s" owns three versions of "a", two anonymous "same" nodes and one edge. Source "keep"
// owns one node and an edge that points into "a"; both must survive the erasure.
TEST_F(ErasureTest, EraseSourceRemovesEveryRowOfTheSourceAndAuditsIt) {
  const uint64_t first = write_ok({node(R"({"v":1})", "a", "s"), node(R"({"v":2})", "a", "s"),
                                   node(R"({"v":3})", "a", "s"), node("same", std::nullopt, "s"),
                                   node("same", std::nullopt, "s"), edge("a", "b", "edge body", "s"),
                                   node("kept", "k", "keep"), edge("k", "a", std::nullopt, "keep")});
  // With eight items, the batch takes cursors first-7 through first. Items 1 to 6 belong to "s",
  // so the loop runs over first-7 through first-2.
  int64_t expected_rows = 0;
  for (int64_t c = static_cast<int64_t>(first) - 7; c <= static_cast<int64_t>(first) - 2; ++c) {
    expected_rows += rows_of_cursor(c);
  }
  ASSERT_GT(expected_rows, 6);  // rows, not cursors

  // The erasure's report must count 5 nodes, 1 edge and exactly the derived rows summed above for
  // those six cursors.
  auto report = engine->erase_source("s");
  ASSERT_TRUE(report.has_value()) << report.error().code_name();
  EXPECT_EQ(*report, (ExciseReport{"s", 5, 1, static_cast<uint64_t>(expected_rows)}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 's'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_edges WHERE source_id = 's'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index_v2 WHERE search_index_v2 MATCH 'edge OR same'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index_edges"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 'keep'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_edges WHERE source_id = 'keep'"), 1);

  // The audit record's JSON has sorted keys. Its timestamp must be positive, but the number of
  // invalidated projections is only checked for being a number.
  const std::string payload = text("SELECT payload_json FROM operational_mutations WHERE collection_name = "
                                   "'excise_source_audit' AND record_key = 's'");
  EXPECT_TRUE(std::regex_match(payload, std::regex(R"(\{"edges_excised":1,"excised_at":[1-9][0-9]*,"nodes_excised":5,)"
                                                   R"("projections_invalidated":[0-9]+,"source_id":"s"\})")))
      << payload;
  // The audit record takes the cursor right after the batch (first+1), so the next write gets
  // first+2 and no cursor is handed out twice.
  const int64_t audit_cursor = count("SELECT write_cursor FROM operational_mutations WHERE collection_name = "
                                     "'excise_source_audit'");
  EXPECT_EQ(audit_cursor, static_cast<int64_t>(first) + 1);
  EXPECT_EQ(write_ok({node("next", std::nullopt, "t")}), first + 2);
  // No telemetry sink is enabled in this test, so the erasure leaves no redaction obligation
  // behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'erasure_pending_redaction'"),
            0);
}

// Without an embedder the pending vector work can never be done: transitions, purge and
// erasure go on at once and leave that work pending.
TEST_F(ErasureTest, PendingVectorWorkWithoutAnEmbedderDoesNotHoldLifecycleOperations) {
  // Registering kind "note" under the "default" vector profile makes every later note write owe
  // vector work.
  ASSERT_TRUE(engine->with_writer<void>([](sql::Connection& conn) -> Result<void> {
    if (!conn.execute("INSERT INTO _korvane_vector_kinds(kind, profile, created_at) VALUES('note', 'default', 0)")) {
      return fail(ErrorCode::StorageError);
    }
    return {};
  }));
  write_ok({node("a", "a", "s"), node("b", "b", "keep"), node("c", std::nullopt, "s")});
  // With no embedder attached, draining the owed vector work fails, and it keeps failing for as
  // long as any of that work is outstanding.
  ASSERT_EQ(engine->drain(1000).error().code(), ErrorCode::EmbedderRequiredError);
  // Purge is only accepted from Deleted, so the node is moved to Deleted first.
  ASSERT_TRUE(engine->transition("a", S::Deleted, std::nullopt).has_value());
  ASSERT_TRUE(engine->purge("a").has_value());
  auto report = engine->erase_source("s");
  ASSERT_TRUE(report.has_value());
  // "a" was already purged, so only the anonymous "c" is left in source "s" to excise.
  EXPECT_EQ(report->nodes_excised, 1u);
  // The kept row still owes its vector.
  EXPECT_EQ(engine->drain(1000).error().code(), ErrorCode::EmbedderRequiredError);
}

TEST_F(ErasureTest, SourceIdsAreCheckedBeforeAnythingElse) {
  // " s" and "s" are separate sources. The leading space is kept, not trimmed.
  write_ok({node("spaced", std::nullopt, " s"), node("plain", std::nullopt, "s")});
  // Empty, blank and reserved-looking ids are all refused with WriteValidationError, before any
  // lookup happens.
  for (const char* bad : {"", "   ", "\t\n", "_legacy:pre-0.8.20", "_"}) {
    auto refused = engine->erase_source(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().code(), ErrorCode::WriteValidationError) << bad;
  }
  auto spaced = engine->erase_source(" s");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->nodes_excised, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 's'"), 1);

  // Erasing an unknown source succeeds with an all-zero report. It still writes an audit record,
  // so together with " s" there are two.
  auto nothing = engine->erase_source("nobody");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, (ExciseReport{"nobody", 0, 0, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'excise_source_audit'"), 2);

  // Once the engine is closed, the id is still validated first: "" gives a validation error, while
  // a valid id gets ClosingError.
  ASSERT_TRUE(engine->close().has_value());
  EXPECT_EQ(engine->erase_source("").error().code(), ErrorCode::WriteValidationError);
  EXPECT_EQ(engine->erase_source("s").error().code(), ErrorCode::ClosingError);
  EXPECT_EQ(engine->purge("x").error().code(), ErrorCode::ClosingError);
}

TEST_F(ErasureTest, PurgeOnlyFromDeleted) {
  NodeWrite pending = node("p", "p", "s");
  pending.state = InitialState::Pending;
  write_ok({pending, node("a", "a", "s")});
  struct Case {
    const char* id;
    S from;
  };
  // Purging from Pending or from Active is refused. The refusal carries the source state, the
  // target Purged, and the legal next states of the source state.
  for (Case c : {Case{"p", S::Pending}, Case{"a", S::Active}}) {
    auto refused = engine->purge(c.id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(*refused.error().get<IllegalTransition>(), (IllegalTransition{c.from, S::Purged, legal_next_states(c.from)}));
  }
  // An "h:" id is in the content id space, and purge refuses it with that IdSpace as the detail.
  auto content = engine->purge("h:00");
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(*content.error().get<IdSpace>(), IdSpace::Content);

  // Purging an id that was never written succeeds as a no-op: it counts no admin op and takes no
  // cursor.
  const uint64_t admin = engine->counters().admin_ops;
  const uint64_t last = engine->last_write_cursor();
  ASSERT_TRUE(engine->purge("never-written").has_value());
  EXPECT_EQ(engine->counters().admin_ops, admin);
  EXPECT_EQ(engine->last_write_cursor(), last);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes"), 2);
}

// "n" gets two versions written in separate batches, an edge into it and an edge out of it. The
// o->o edge touches no version of "n" and must be kept.
TEST_F(ErasureTest, PurgeRemovesEveryVersionAndEveryTouchingEdge) {
  write_ok({node("v1", "n", "s1"), node("other", "o", "s1")});
  write_ok({edge("o", "n", "to it", "s2")});
  write_ok({node("v2", "n", "s3")});
  write_ok({edge("n", "o", "from it", "s4"), edge("o", "o", "unrelated", "s4")});
  std::vector<int64_t> cursors;
  // The four cursors of rows touching "n" are collected before the purge, because the purge
  // deletes the rows that would tell them.
  for (const char* q : {"SELECT write_cursor FROM canonical_nodes WHERE logical_id = 'n' ORDER BY 1 LIMIT 1",
                        "SELECT write_cursor FROM canonical_nodes WHERE logical_id = 'n' ORDER BY 1 DESC LIMIT 1",
                        "SELECT write_cursor FROM canonical_edges WHERE to_id = 'n'",
                        "SELECT write_cursor FROM canonical_edges WHERE from_id = 'n'"}) {
    cursors.push_back(count(q));
  }
  // The "l:" form names the logical id; the bare "n" names the same node later in this test.
  ASSERT_TRUE(engine->transition("l:n", S::Deleted, std::nullopt).has_value());
  const uint64_t admin = engine->counters().admin_ops;

  ASSERT_TRUE(engine->purge("l:n").has_value());
  // A purge that deletes rows counts exactly one admin op.
  EXPECT_EQ(engine->counters().admin_ops, admin + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = 'n'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_edges WHERE from_id = 'n' OR to_id = 'n'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = 'o'"), 1);
  // Only the o->o edge is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_edges"), 1);
  for (int64_t c : cursors) {
    // Only the terminal row that keeps the projection cursor moving is left.
    EXPECT_EQ(rows_of_cursor(c), 1) << c;
    EXPECT_EQ(text("SELECT state FROM _korvane_projection_terminal WHERE write_cursor = " + std::to_string(c)),
              "up_to_date");
  }
  // The purge leaves "n" recorded as Purged, and no transition out of Purged is legal.
  auto again = engine->transition("n", S::Active, std::nullopt);
  EXPECT_EQ(again.error().get<IllegalTransition>()->from_state, S::Purged);
  ASSERT_TRUE(engine->purge("n").has_value());  // nothing left: succeeds, deletes nothing
}

// Erasing the source of the current version leaves older versions without a current one;
// purging the id then removes them too instead of reporting that nothing was left.
// A file whose erasures left an id without a current version (as erasure did before it
// made the newest surviving version current again).
TEST_F(ErasureTest, PurgeRemovesVersionsLeftWithoutACurrentOne) {
  // The older version of "x" comes from source "a" and holds the word "secret".
  write_ok({node("old secret body", "x", "a")});
  // The batch's last cursor belongs to the edge, so subtracting 1 gives the cursor of the "new
  // body" version.
  const uint64_t newer = write_ok({node("new body", "x", "b"), edge("x", "y", "about x", "a")}) - 1;
  ASSERT_TRUE(engine->erase_source("b").has_value());
  // Marking the remaining version as superseded at the erased version's cursor leaves "x" with no
  // current version, as the assertions below confirm.
  ASSERT_TRUE(engine->with_writer<void>([&](sql::Connection& conn) -> Result<void> {
    if (!conn.execute("UPDATE canonical_nodes SET superseded_at = ?1 WHERE logical_id = 'x'",
                      static_cast<int64_t>(newer))) {
      return fail(ErrorCode::StorageError);
    }
    return {};
  }));
  ASSERT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = 'x' AND superseded_at IS NULL"), 0);
  ASSERT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = 'x'"), 1);
  const uint64_t admin = engine->counters().admin_ops;

  // The purge still finds the superseded-only versions, deletes them along with their edges and
  // index text, and counts one admin op.
  ASSERT_TRUE(engine->purge("l:x").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = 'x'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_edges WHERE from_id = 'x' OR to_id = 'x'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index_v2 WHERE search_index_v2 MATCH 'secret'"), 0);
  EXPECT_EQ(engine->counters().admin_ops, admin + 1);
  // With include_superseded set, the read succeeds but finds no version of "x" at all.
  ReadView with_superseded;
  with_superseded.include_superseded = true;
  auto read = engine->read_get("x", with_superseded);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
}

// A cursor that loses its rows must neither stop the projection cursor nor be handed out
// again after a reopen.
TEST_F(ErasureTest, CursorsStayUniqueAndTheProjectionCursorMovesPastErasures) {
  write_ok({node("keep", "k", "keep")});
  const uint64_t victim = write_ok({node("bye", "n", "s")});
  ASSERT_TRUE(engine->transition("n", S::Deleted, std::nullopt).has_value());
  ASSERT_TRUE(engine->purge("n").has_value());
  // The cursor of the purged node is not handed out again within the same session.
  const uint64_t after_purge = write_ok({node("after", std::nullopt, "t")});
  EXPECT_GT(after_purge, victim);

  const uint64_t erased = write_ok({node("gone", std::nullopt, "gone")});
  ASSERT_TRUE(engine->erase_source("gone").has_value());
  reopen();
  const uint64_t last = write_ok({node("after reopen", std::nullopt, "t")});
  EXPECT_GT(last, erased + 1);  // past the erased row and the audit cursor
  // The projection cursor stored in _korvane_open_state reaches the newest write, so it has moved
  // past the cursors whose rows were erased.
  EXPECT_EQ(text("SELECT value FROM _korvane_open_state WHERE key = 'projection_cursor'"), std::to_string(last));

  // The purged node had the highest cursor when it went: a reopen must not reuse it.
  const uint64_t top = write_ok({node("top", "t1", "s")});
  ASSERT_TRUE(engine->transition("t1", S::Deleted, std::nullopt).has_value());
  ASSERT_TRUE(engine->purge("t1").has_value());
  reopen();
  // Even after a reopen, the new cursor stays above the purged highest one.
  const uint64_t next = write_ok({node("fresh", "t2", "s")});
  EXPECT_GT(next, top);
  EXPECT_EQ(text("SELECT value FROM _korvane_open_state WHERE key = 'projection_cursor'"), std::to_string(next));
}

TEST_F(ErasureTest, AReaderPinningTheLogMakesTheCheckpointIncompleteUntilTheNextErasure) {
  write_ok({node("secret", std::nullopt, "s"), node("other", std::nullopt, "t")});
  // A second connection opens a transaction and reads from it, which holds a WAL snapshot until
  // COMMIT.
  auto reader = open_managed_connection(engine->path());
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT COUNT(*) FROM canonical_nodes;").has_value());
  ASSERT_EQ(reader->query_int64("SELECT COUNT(*) FROM canonical_nodes")->value_or(0), 2);

  // The rows are deleted and committed, but the TRUNCATE checkpoint stays busy through all five
  // attempts. The erasure therefore fails with ErasureIncompleteError at stage "wal_checkpoint".
  auto incomplete = engine->erase_source("s");
  ASSERT_FALSE(incomplete.has_value());
  ASSERT_EQ(incomplete.error().code(), ErrorCode::ErasureIncompleteError);
  const auto* detail = incomplete.error().get<ErasureIncomplete>();
  EXPECT_EQ(detail->stage, "wal_checkpoint");
  EXPECT_TRUE(std::regex_match(detail->detail,
                               std::regex("`erase_source` deleted its rows, but `wal_checkpoint\\(TRUNCATE\\)` reported "
                                          "BUSY on all 5 attempts \\([1-9][0-9]* frames still in the log\\) \u2014 a "
                                          "concurrent reader is pinning a WAL snapshot, so the erased bytes remain "
                                          "readable in the `-wal` file. Retry once the reader has finished.")))
      << detail->detail;
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 's'"), 0);  // committed anyway
  EXPECT_GT(wal_size(), 0u);

  // An erasure that finds nothing to delete does not claim it deleted anything.
  auto nothing = engine->erase_source("nobody");
  // With nothing to delete, the erasure still checkpoints and still fails. Its wording speaks of
  // earlier erasures instead of rows it deleted.
  ASSERT_FALSE(nothing.has_value());
  const auto* again = nothing.error().get<ErasureIncomplete>();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->stage, "wal_checkpoint");
  EXPECT_TRUE(std::regex_match(again->detail,
                               std::regex("`erase_source` found no rows to delete, but `wal_checkpoint\\(TRUNCATE\\)` "
                                          "reported BUSY on all 5 attempts \\([1-9][0-9]* frames still in the log\\) "
                                          "\u2014 a concurrent reader is pinning a WAL snapshot, so bytes of earlier "
                                          "erasures may remain readable in the `-wal` file. Retry once the reader has "
                                          "finished.")))
      << again->detail;

  // Ending the reader's transaction releases the snapshot. The next erasure, even one that deletes
  // nothing, checkpoints and leaves a WAL of 0 bytes.
  ASSERT_TRUE(reader->execute_batch("COMMIT").has_value());
  ASSERT_TRUE(engine->erase_source("nobody").has_value());
  EXPECT_EQ(wal_size(), 0u);
}

TEST_F(ErasureTest, ObligationsWithoutTelemetryFailTheCompletionButNotTheErasure) {
  auto enqueued = engine->with_writer<void>([](sql::Connection& conn) -> Result<void> {
    // Two obligations are queued directly at cursors 999 and 1000: one names ids l:a and l:b, and
    // the other carries a payload that is not JSON.
    if (!enqueue_pending_redaction(conn, "purge", {"l:a", "l:b"}, 999)) return fail(ErrorCode::StorageError);
    if (!conn.execute("INSERT INTO operational_mutations(collection_name, record_key, op_kind, payload_json, "
                      "write_cursor) VALUES('erasure_pending_redaction', 'purge', 'append', 'not json', 1000)")) {
      return fail(ErrorCode::StorageError);
    }
    return {};
  });
  ASSERT_TRUE(enqueued.has_value());
  write_ok({node("x", std::nullopt, "s")});
  // With no sink attached, the erasure deletes the node and truncates the WAL, but it fails at
  // stage "telemetry_redaction". Two redaction rows stay queued afterwards.
  auto incomplete = engine->erase_source("s");
  ASSERT_FALSE(incomplete.has_value());
  const auto* detail = incomplete.error().get<ErasureIncomplete>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->stage, "telemetry_redaction");
  EXPECT_EQ(detail->detail,
            "`erase_source` has 2 outstanding telemetry redaction(s) covering 2 erased stable id(s), but no telemetry "
            "sink is attached to this engine \u2014 the ids cannot be removed from the sink file. Re-enable telemetry "
            "on the same sink path and retry. The write-ahead log was truncated.");
  EXPECT_EQ(wal_size(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'erasure_pending_redaction'"),
            2);
}

TEST_F(ErasureTest, CheckpointAttemptsAreReportedWithTheAttributionSwitch) {
  ::setenv("KORVANE_WAL_ATTRIBUTION", "1", 1);
  reopen();
  ::unsetenv("KORVANE_WAL_ATTRIBUTION");
  ::testing::internal::CaptureStderr();
  // An erasure that deletes nothing still runs the checkpoint, and its attempts are logged.
  auto done = engine->erase_source("nobody");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.has_value());
  // The background connections may still be opening when the first attempt runs, so an early attempt can be
  // busy; the erasure retries, and the attempt that succeeds is the one reported without a busy snapshot.
  EXPECT_TRUE(std::regex_search(err, std::regex("slice65_wal checkpoint_attempt=[1-9][0-9]* elapsed_ms=[0-9]+ busy=0 "
                                                "log_frames=[0-9]+ checkpointed_frames=[0-9]+ "
                                                "classification=no_owned_snapshot active_roles=\n")))
      << err;

  // Reopening without the variable turns reporting off, so no attempt line is written.
  reopen();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(engine->erase_source("nobody").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("slice65_wal"), std::string::npos);
}

TEST_F(ErasureTest, EdgeShadowsArePrunedWithOrWithoutTheTerminalRow) {
  const uint64_t c = write_ok({edge("a", "b", "edge body", "s")});
  auto pruned = engine->with_writer<void>([&](sql::Connection& conn) -> Result<void> {
    // A terminal row is written for the edge's cursor first. Pruning with keep_terminal then
    // leaves exactly that one row.
    if (!insert_terminal_row(conn, static_cast<int64_t>(c), kTerminalUpToDate)) return fail(ErrorCode::StorageError);
    return Engine::prune_edge_projection_shadows(conn, static_cast<int64_t>(c), /*keep_terminal=*/true);
  });
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(rows_of_cursor(static_cast<int64_t>(c)), 1);
  // Pruning again without keep_terminal also removes the terminal row, leaving 0 rows for the
  // cursor.
  pruned = engine->with_writer<void>([&](sql::Connection& conn) {
    return Engine::prune_edge_projection_shadows(conn, static_cast<int64_t>(c), /*keep_terminal=*/false);
  });
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(rows_of_cursor(static_cast<int64_t>(c)), 0);
}

TEST_F(ErasureTest, AMissingSinkKeepsTheObligationUntilTheFileIsBack) {
  const std::string sink = dir.file("telemetry.jsonl");
  ASSERT_TRUE(engine->enable_telemetry(sink).has_value());
  write_ok({node("x", "gone-id", "s")});
  // The sink file is deleted while telemetry stays attached, so the redaction has no file to
  // rewrite.
  std::filesystem::remove(sink);
  auto incomplete = engine->erase_source("s");
  ASSERT_FALSE(incomplete.has_value());
  const auto* detail = incomplete.error().get<ErasureIncomplete>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->stage, "telemetry_redaction");
  EXPECT_EQ(detail->detail.rfind("`erase_source` deleted its rows, but the telemetry sink " + sink + " no longer exists", 0),
            0u)
      << detail->detail;
  // The obligation is kept as JSON naming the verb and the erased stable id "l:gone-id".
  EXPECT_EQ(text("SELECT payload_json FROM operational_mutations WHERE collection_name = 'erasure_pending_redaction'"),
            R"({"erased_stable_ids":["l:gone-id"],"verb":"erase_source"})");

  // Once an empty sink file exists again, the next erasure can settle the obligation, even one
  // that deletes nothing, and the queue becomes empty.
  write_file(sink, "");
  ASSERT_TRUE(engine->erase_source("nobody").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'erasure_pending_redaction'"),
            0);
}

// The attached sink's path turned into a FIFO is never opened (nothing could be waiting on
// it), and stays owed like a missing file until a regular file stands there.
TEST_F(ErasureTest, AnAttachedSinkThatIsNoLongerARegularFileStaysOwed) {
  const std::string sink = dir.file("telemetry.jsonl");
  ASSERT_TRUE(engine->enable_telemetry(sink).has_value());
  write_ok({node("x", "gone-id", "s")});
  std::filesystem::remove(sink);
  // A named pipe with mode 0600 now sits at the sink path where the regular file was.
  ASSERT_EQ(::mkfifo(sink.c_str(), 0600), 0);
  auto incomplete = engine->erase_source("s");
  ASSERT_FALSE(incomplete.has_value());
  const auto* detail = incomplete.error().get<ErasureIncomplete>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->stage, "telemetry_redaction");
  EXPECT_EQ(detail->detail, "`erase_source` deleted its rows, but the erased stable ids could not be redacted from "
                            "the telemetry sink " + sink + ": it is now a FIFO (named pipe), not a regular file, so "
                            "telemetry is no longer written to it; an empty regular file at this path settles what "
                            "is owed. The write-ahead log was truncated.");
  // Replacing the pipe with an empty regular file settles what is owed on the next erasure.
  std::filesystem::remove(sink);
  write_file(sink, "");
  ASSERT_TRUE(engine->erase_source("nobody").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'erasure_pending_redaction'"),
            0);
}

// Every file telemetry was enabled on is remembered, and redacted by every later erasure,
// with telemetry off as well; the files found gone hold nothing within reach any more and
// are forgotten.
TEST_F(ErasureTest, EveryRememberedTelemetryFileIsRedactedWithTelemetryOff) {
  const std::string a = dir.file("a.jsonl"), b = dir.file("b.jsonl"), c = dir.file("c.jsonl");
  const std::string other = dir.file("other.jsonl");
  // Enabling telemetry on each of the four paths makes the engine remember every one of them.
  for (const std::string& sink : {a, b, c, other}) ASSERT_TRUE(engine->enable_telemetry(sink).has_value());
  // a, b and c hold a record naming l:x and l:y, while "other" names only l:y. Only l:x belongs to
  // the erased source "s".
  for (const std::string& sink : {a, b, c}) write_file(sink, record_of_session(sink, R"(["l:x","l:y"])"));
  write_file(other, record_of_session(other, R"(["l:y"])"));
  // Returns a file's inode, or 0 when the file is missing. An unchanged inode shows the file was
  // not replaced.
  const auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto other_inode = inode(other);
  write_ok({node("x", "x", "s"), node("y", "y", "keep")});
  reopen();  // telemetry off from here on

  // a and c are removed, so only b holds an l:x left to redact.
  std::filesystem::remove(a);
  std::filesystem::remove(c);
  ASSERT_TRUE(engine->erase_source("s").has_value());
  // In b, l:x is replaced by "[erased]" and l:y is kept.
  EXPECT_EQ(read_file(b), record_of_session(b, R"(["[erased]","l:y"])"));
  EXPECT_EQ(inode(other), other_inode);  // nothing to redact there: not rewritten
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'erasure_pending_redaction'"),
            0);
  // The missing a and c are forgotten. The remembered paths are read in sorted order, giving b
  // then "other".
  EXPECT_EQ(text("SELECT group_concat(path, ' ') FROM (SELECT path FROM _korvane_telemetry_files ORDER BY path)"), b + " " + other);
}

TEST_F(ErasureTest, PurgeWithTelemetryTakesACursorForItsObligation) {
  const std::string sink = dir.file("telemetry.jsonl");
  ASSERT_TRUE(engine->enable_telemetry(sink).has_value());
  write_file(sink, record_of_session(sink, R"(["l:n","l:o"])"));
  write_ok({node("x", "n", "s"), node("y", "o", "s")});
  ASSERT_TRUE(engine->transition("n", S::Deleted, std::nullopt).has_value());
  const uint64_t before = engine->last_write_cursor();
  ASSERT_TRUE(engine->purge("n").has_value());
  // With a sink attached, the purge takes one cursor, for its redaction obligation.
  EXPECT_EQ(engine->last_write_cursor(), before + 1);
  EXPECT_EQ(read_file(sink), record_of_session(sink, R"(["[erased]","l:o"])"));
  // The cursors that follow continue from that one: before+2, then before+3 after a reopen.
  EXPECT_EQ(write_ok({node("z", std::nullopt, "s")}), before + 2);
  reopen();
  EXPECT_EQ(write_ok({node("w", std::nullopt, "s")}), before + 3);
}

// Another connection commits between the transaction's first read and its first write:
// the stale snapshot is retried from the start, never left half done.
TEST(DeferredTransactionTest, AStaleSnapshotIsRunAgain) {
  TempDir dir;
  // Two connections open the same file, so b can commit between a's read and a's write.
  auto a = open_managed_connection(dir.file("t.db"));
  auto b = open_managed_connection(dir.file("t.db"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t(v INTEGER)").has_value());
  int attempts = 0;
  // On attempt 1, a reads 0 and b inserts 1 before a writes. The retry reads 1 and inserts 11, so
  // the body returns 1 and the table sums to 1 + 11 = 12.
  auto done = run_deferred_transaction<int64_t>(*a, [&](sql::Connection& conn) -> TxResult<int64_t> {
    ++attempts;
    auto seen = conn.query_int64("SELECT COUNT(*) FROM t");
    if (!seen) return tx_fail(seen.error());
    if (attempts == 1) (void)b->execute("INSERT INTO t(v) VALUES(1)");
    if (auto ok = conn.execute("INSERT INTO t(v) VALUES(?1)", seen->value_or(0) + 10); !ok) return tx_fail(ok.error());
    return seen->value_or(0);
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(*done, 1);
  EXPECT_EQ(a->query_int64("SELECT SUM(v) FROM t")->value_or(0), 12);
}

}  // namespace
}  // namespace korvane::testing
