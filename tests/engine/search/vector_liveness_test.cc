// Superseded and inactive versions keep their vectors (an erasure can make an older version
// current again), but they never take a candidate place in the vector arm's k-nearest
// pre-selection: the vector table's live flag follows every change of a row's liveness.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "engine/projection/vector_table.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "engine/search/vector_arm.h"
#include "engine/store/open_probes.h"
#include "schema/migration_runner.h"
#include "support/engine_fixture.h"
#include "support/erasure_fixture.h"
#include "support/fake_embedder.h"

namespace korvane::testing {
namespace {

constexpr uint32_t kDim = 16;

std::string json(const Vector& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

// What the tables of a file at schema version 26 lack, before the transition marks and
// the remembered telemetry files.
constexpr const char* kSchemaBeforeTheMarks =
    "DROP TABLE IF EXISTS _korvane_transition_marks; DROP TABLE IF EXISTS _korvane_telemetry_files; "
    "DELETE FROM _korvane_open_state WHERE key = 'vector_live_flags_derived'; PRAGMA user_version = 26";

class VectorLiveness : public EngineTest {
 protected:
  void SetUp() override {
    reopen(CustomEmbedderChoice{embedder});
    declare_text_projection_and_note_vectors(*engine, "title");
  }

  static NodeWrite note(const std::string& id, const std::string& title, const std::string& source = "src") {
    return make_node("note", R"({"title":")" + title + R"("})", id, source);
  }

  // The rowids the vector arm's k-nearest pre-selection of 192 returns for `query`.
  std::set<int64_t> candidates(const std::string& query) {
    auto conn = open_managed_connection(engine->path());
    EXPECT_TRUE(conn.has_value());
    auto stmt = conn->prepare(build_vector_phase1_sql(nullptr, kVectorCandidates));
    EXPECT_TRUE(stmt.has_value()) << stmt.error().message;
    const std::string q = json(embedder->embed(query).value());
    EXPECT_TRUE(stmt->bind_all(q, q));
    std::set<int64_t> rowids;
    while (stmt->step().value_or(false)) rowids.insert(stmt->column_int64(0));
    return rowids;
  }

  // The write cursors of the nodes a search may return: current and active.
  std::set<int64_t> live_node_cursors() {
    auto conn = open_managed_connection(engine->path());
    auto stmt = conn->prepare(
        "SELECT write_cursor FROM canonical_nodes WHERE superseded_at IS NULL AND state = 'active' AND write_cursor "
        "IN (SELECT rowid FROM vector_default)");
    std::set<int64_t> cursors;
    while (stmt->step().value_or(false)) cursors.insert(stmt->column_int64(0));
    return cursors;
  }

  void drain() { ASSERT_TRUE(engine->drain(60'000).has_value()); }

  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>(kDim);
};

TEST_F(VectorLiveness, ManyVersionsOfOneIdTakeNoCandidatePlaces) {
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<PreparedWrite> versions;
    for (int i = 0; i < 100; ++i) versions.push_back(note("status", "status " + std::to_string(batch * 100 + i)));
    ASSERT_TRUE(write(std::move(versions)));
    drain();  // each batch embedded before the next supersedes it
  }
  ASSERT_TRUE(write({note("a", "apples"), note("b", "pears"), note("c", "plums")}));
  drain();
  ASSERT_GT(count("SELECT COUNT(*) FROM vector_default"), 250);
  const int64_t current = engine->read_get("status", ReadView{}).value().value().write_cursor;

  EXPECT_EQ(candidates("status 7"), live_node_cursors());
  EXPECT_EQ(candidates("status 7").size(), 4u);
  HybridSearchRequest request;
  request.query = "status 7";
  auto result = engine->search_reranked_view_with_limit(request);
  ASSERT_TRUE(result.has_value());
  std::set<uint64_t> vector_hits;
  for (const SearchHit& hit : result->results) {
    if (hit.branch == SearchBranch::Vector) vector_hits.insert(hit.write_cursor);
  }
  EXPECT_TRUE(vector_hits.contains(static_cast<uint64_t>(current)));
  EXPECT_EQ(vector_hits.size(), 4u);
}

// A seeded history of writes, transitions, erasures and purges: after each step the
// pre-selection returns exactly the vector rows of current, active nodes.
TEST_F(VectorLiveness, CandidatesAreTheLiveRowsThroughoutAHistory) {
  std::mt19937 rng(20261214);
  const std::vector<std::string> ids = {"n1", "n2", "n3"};
  const std::vector<std::string> sources = {"s1", "s2", "s3"};
  int written = 0;
  for (int step = 0; step < 40; ++step) {
    const std::string& id = ids[rng() % ids.size()];
    const int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      ASSERT_TRUE(write({note(id, "title " + std::to_string(written++), sources[rng() % sources.size()])}));
    } else if (op < 7) {
      (void)engine->transition(id, LifecycleState::Deleted, std::nullopt);  // may be illegal or purged
    } else if (op < 8) {
      (void)engine->transition(id, LifecycleState::Active, std::nullopt);
    } else if (op < 9) {
      ASSERT_TRUE(engine->erase_source(sources[rng() % sources.size()]).has_value());
    } else {
      (void)engine->purge(id);
    }
    drain();
    EXPECT_EQ(candidates("title"), live_node_cursors()) << "step " << step << " op " << op;
  }
}

// A build before the live flag keeps no flag: on a file this build had upgraded, it writes
// new vector rows without one (NULL) and leaves the flags of the rows it supersedes or
// moves as they were. Back in a build with the flag, the upgrade derives every flag again.
TEST_F(VectorLiveness, AnUpgradeDerivesTheFlagsAnOlderBuildLeftWrong) {
  auto written = write({note("a", "apples"), note("b", "pears"), note("c", "plums")});
  ASSERT_TRUE(written.has_value());
  drain();
  reopen(CustomEmbedderChoice{embedder});  // the table gets its attribute column for "title"
  const auto cursors = written->row_cursors;  // a, b, c
  const int64_t a2 = static_cast<int64_t>(cursors.back()) + 1;
  engine->close();
  {
    // What the older build does: a new version of "a" with its vector (no live flag), and
    // "c" deleted; its file is at schema version 26, without the marks or the files table.
    auto conn = open_managed_connection(dir.file("mem.db"));
    ASSERT_TRUE(conn.has_value());
    const std::string vector = json(embedder->embed("apricots").value());
    auto older = [&](const std::string& sql, auto... args) {
      auto done = conn->execute(sql, args...);
      ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
    };
    older("UPDATE canonical_nodes SET superseded_at = ?1 WHERE write_cursor = ?2", a2,
          static_cast<int64_t>(cursors[0]));
    older("INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, logical_id) VALUES(?1, 'note', "
          "'{\"title\":\"apricots\"}', 'src', 'a')",
          a2);
    older("INSERT INTO vector_default(rowid, embedding, embedding_bin, source_type, kind, created_at, status, " +
              attr_vec0_column("title") + ") VALUES(?1, vec_f32(?2), vec_quantize_binary(vec_f32(?2)), 'note', "
              "'note', 0, '', char(1) || 'apricots')",
          a2, vector);
    older("INSERT INTO _korvane_vector_rows(kind, write_cursor) VALUES('note', ?1)", a2);
    older("INSERT INTO _korvane_projection_terminal(write_cursor, state) VALUES(?1, 'up_to_date')", a2);
    older("UPDATE canonical_nodes SET state = 'deleted' WHERE write_cursor = ?1", static_cast<int64_t>(cursors[2]));
    ASSERT_TRUE(conn->execute_batch(kSchemaBeforeTheMarks));
    ASSERT_EQ(conn->query_int64("SELECT COUNT(*) FROM vector_default WHERE live IS NULL")->value_or(-1), 1);
  }
  reopen(CustomEmbedderChoice{embedder});
  EXPECT_EQ(report->schema_version_before, 26u);
  EXPECT_EQ(report->schema_version_after, 31u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default WHERE live IS NULL"), 0);
  EXPECT_EQ(candidates("apricots"), live_node_cursors());
  EXPECT_EQ(candidates("apricots"), (std::set<int64_t>{a2, static_cast<int64_t>(cursors[1])}));
}


// A file of the schema before the live flag and the marks, with the states an older build's
// transitions set: X from A, X again from B, deleted; Y pending from A and from B,
// activated. The upgrade gives the vector table its flags and the file the version an
// older build refuses; an erasure of B keeps X deleted and Y active.
TEST_F(VectorLiveness, AFileBeforeTheFlagAndTheMarksIsUpgradedAndKeepsItsStates) {
  auto pending = [](NodeWrite n) {
    n.state = InitialState::Pending;
    return n;
  };
  ASSERT_TRUE(write({note("x", "xray first version", "A"), pending(note("y", "yankee first version", "A")),
                     note("kept", "kilo", "A")}));
  ASSERT_TRUE(write({note("x", "xray second version", "B"), pending(note("y", "yankee second version", "B"))}));
  ASSERT_TRUE(engine->transition("x", LifecycleState::Deleted, std::nullopt).has_value());
  ASSERT_TRUE(engine->transition("y", LifecycleState::Active, std::nullopt).has_value());
  drain();
  reopen(CustomEmbedderChoice{embedder});  // the table gets its attribute column for "title"
  const std::string path = engine->path();
  engine->close();
  {
    auto conn = open_managed_connection(path);
    ASSERT_TRUE(conn.has_value());
    const std::string definition =
        conn->query_text("SELECT sql FROM sqlite_schema WHERE name = 'vector_default'")->value_or("");
    const std::string live = ",live INTEGER partition key";
    ASSERT_NE(definition.find(live), std::string::npos) << definition;
    std::string before_the_flag = definition;
    before_the_flag.erase(before_the_flag.find(live), live.size());
    const std::string columns = "rowid, embedding, embedding_bin, source_type, kind, created_at, status, " +
                                attr_vec0_column("title");
    const std::string kept = columns.substr(0, columns.find("embedding_bin")) + "vec_bit(embedding_bin)" +
                             columns.substr(columns.find(", source_type"));
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE stage AS SELECT " + columns + " FROM vector_default; "
                                    "DROP TABLE vector_default; " + before_the_flag + "; INSERT INTO vector_default(" +
                                    columns + ") SELECT " + kept + " FROM stage; DROP TABLE stage; " +
                                    kSchemaBeforeTheMarks));
    ASSERT_EQ(conn->query_int64("SELECT COUNT(*) FROM vector_default")->value_or(0), 5);
  }

  reopen(CustomEmbedderChoice{embedder});
  EXPECT_EQ(report->schema_version_before, 26u);
  EXPECT_EQ(report->schema_version_after, 31u);
  EXPECT_EQ(candidates("version"), live_node_cursors());
  ASSERT_TRUE(engine->erase_source("B").has_value());
  drain();
  auto x = engine->read_get("x", ReadView{});
  ASSERT_TRUE(x.has_value());
  EXPECT_FALSE(x->has_value());  // still deleted
  ReadView any_state;
  any_state.include_inactive = true;
  EXPECT_EQ(engine->read_get("x", any_state).value().value().body, R"({"title":"xray first version"})");
  auto y = engine->read_get("y", ReadView{});
  ASSERT_TRUE(y.has_value() && y->has_value());  // active
  EXPECT_EQ((*y)->body, R"({"title":"yankee first version"})");
  const auto live_cursors = live_node_cursors();
  EXPECT_EQ(candidates("version"), live_cursors);
  EXPECT_TRUE(live_cursors.contains((*y)->write_cursor));
  EXPECT_EQ(live_cursors.size(), 2u);  // Y and "kept"
  engine->close();

  // An older build, whose steps end at 26, refuses the file and leaves it as it is.
  auto conn = open_managed_connection(path);
  ASSERT_TRUE(conn.has_value());
  auto refused = schema::migrate_with_event_sink(*conn, schema::migration_registry().first(26));
  ASSERT_FALSE(refused.has_value());
  const EngineOpenError error = map_migration_error(refused.error());
  EXPECT_EQ(std::get<IncompatibleSchemaVersion>(error), (IncompatibleSchemaVersion{31, 26}));
  EXPECT_NE(describe_open_error(error).find("written by a newer version of korvane"), std::string::npos);
  EXPECT_EQ(schema::user_version(*conn).value_or(0), 31u);
}

}  // namespace
}  // namespace korvane::testing
