// The calls that touch a few rows of a large file reach them through an index: an erasure
// by source, a purge, a read of crossed boundaries, the projection status and the
// re-declaration of an unchanged projection. Every statement their connections run
// (the engine's own, and those FTS5 and the vector table run inside them) is recorded as
// it runs; then its plan (EXPLAIN QUERY PLAN) is read on a connection of the test's own,
// and no step of it may read the whole of a table that grows with the file: a SCAN of an
// ordinary table or of one of its indexes, a full-text table read other than by rowid, a
// vector table read other than by rowid. They plan so too when the file holds statistics
// (sqlite_stat1) that another program wrote, saying that no index of the engine's is of use.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "engine/erasure/fulltext_erasure.h"
#include "support/engine_fixture.h"
#include "support/fake_embedder.h"

namespace korvane::testing {
namespace {

// ---- recording what the connections run ------------------------------------------

std::atomic<bool> recording{false};
std::mutex recorded_mutex;
std::set<std::string> recorded;

int record_statement(unsigned type, void*, void* statement, void*) {
  if (type != SQLITE_TRACE_STMT || !recording.load()) return 0;
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql == nullptr) return 0;
  std::lock_guard lock(recorded_mutex);
  recorded.insert(sql);
  return 0;
}

// Installed on every connection opened after it is registered.
int trace_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, record_statement, nullptr);
  return SQLITE_OK;
}

class Recording {
 public:
  Recording() {
    std::lock_guard lock(recorded_mutex);
    recorded.clear();
    recording.store(true);
  }
  ~Recording() { recording.store(false); }
  std::set<std::string> statements() const {
    std::lock_guard lock(recorded_mutex);
    return recorded;
  }
};

// ---- reading plans -----------------------------------------------------------------

// The tables that grow with the file; a full-text table's "_config" holds its settings.
bool grows_with_the_file(const std::string& table) {
  if (table.ends_with("_config")) return false;
  static const std::set<std::string> kTables = {"canonical_nodes",      "canonical_edges",
                                                "canonical_attributes", "operational_mutations",
                                                "operational_state",    "_korvane_projection_terminal",
                                                "_korvane_vector_rows", "_korvane_transition_marks"};
  for (const char* prefix : {"search_index", "property_search_index", "vector_default"}) {
    if (table.rfind(prefix, 0) == 0) return true;
  }
  return kTables.contains(table);
}

std::string unquoted(std::string name) {
  std::string out;
  for (char c : name) {
    if (c != '"' && c != '\'' && c != '`') out += c;
  }
  if (out.rfind("main.", 0) == 0) out = out.substr(5);
  return out;
}

// The tables a statement names after FROM, JOIN, UPDATE and INTO, under their aliases.
std::map<std::string, std::string> tables_by_alias(const std::string& sql) {
  static const std::set<std::string> kNotAliases = {"WHERE", "ON",    "LEFT",  "JOIN",  "INNER",   "CROSS", "USING",
                                                    "ORDER", "GROUP", "LIMIT", "SET",   "NATURAL", "VALUES", "AS",
                                                    "UNION", "WINDOW", "HAVING", "INDEXED", "NOT"};
  std::map<std::string, std::string> out;
  static const std::regex kSource(R"((?:FROM|JOIN|UPDATE|INTO)\s+([\w."'`]+)(?:\s+(?:AS\s+)?(\w+))?)",
                                  std::regex::icase);
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), kSource); it != std::sregex_iterator(); ++it) {
    const std::string table = unquoted((*it)[1]);
    out[table] = table;
    std::string alias = (*it)[2];
    std::string upper = alias;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!alias.empty() && !kNotAliases.contains(upper)) out[alias] = table;
  }
  return out;
}

// The steps of a plan that read the whole of a table that grows with the file.
std::vector<std::string> whole_table_reads(sql::Connection& conn, const std::string& sql) {
  std::vector<std::string> found;
  auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  if (!stmt) {
    found.push_back("cannot be explained: " + stmt.error().message);
    return found;
  }
  const auto aliases = tables_by_alias(sql);
  static const std::regex kScan(R"(^SCAN ([\w.]+)(.*)$)");
  static const std::regex kVirtual(R"(VIRTUAL TABLE INDEX (-?\d+):(.*)$)");
  while (stmt->step().value_or(false)) {
    const std::string detail = stmt->column_text(3);
    std::smatch scan;
    if (!std::regex_match(detail, scan, kScan)) continue;
    const std::string named = unquoted(scan[1]);
    const auto table = aliases.find(named);
    const std::string name = table == aliases.end() ? named : table->second;
    if (!grows_with_the_file(name)) continue;
    const std::string rest = scan[2];
    std::smatch virtual_table;
    if (std::regex_search(rest, virtual_table, kVirtual)) {
      const std::string index = virtual_table[2];
      // FTS5 reads by rowid with "=" in its plan; the vector table's plan begins with
      // "2" for a read by rowid ("1" for a read of every row).
      if (name.rfind("vector_default", 0) == 0 ? index.rfind('2', 0) == 0 : index.find('=') != std::string::npos) {
        continue;
      }
    }
    found.push_back(detail);
  }
  return found;
}

// ---- the file --------------------------------------------------------------------

class StatementPlans : public EngineTest {
 protected:
  void SetUp() override {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&trace_connection));
    reopen(CustomEmbedderChoice{std::make_shared<FakeEmbedder>(8)});
    set_fulltext_road_override(FulltextRoad::RowByRow);
    ProjectionSpec text;
    text.name = "text";
    text.roles = {ProjectionRole::Searchable};
    text.vector = VectorTarget{};
    ProjectionSpec topic;
    topic.name = "topic";
    topic.roles = {ProjectionRole::Filterable, ProjectionRole::Searchable};
    topic.fts = FtsTarget{};
    specs = {text, topic};
    ASSERT_TRUE(engine->configure_projections(specs, {}));
    ASSERT_TRUE(engine->enable_telemetry(dir.file("telemetry.jsonl")));

    // 400 notes of 8 sources, a quarter of them with a validity window; then newer
    // versions of source 1's notes written by source 2 and the other way round; edges
    // between them, some of which later edges supersede.
    std::vector<PreparedWrite> items;
    for (int i = 0; i < 400; ++i) {
      NodeWrite node = make_node("note",
                                 R"({"text":"note )" + std::to_string(i) + R"( about river stones","topic":"t)" +
                                     std::to_string(i % 5) + R"("})",
                                 "n" + std::to_string(i), "s" + std::to_string(i % 8));
      if (i % 4 == 0) {
        node.valid_from = 1000 + i;
        node.valid_until = 4'000'000'000LL + i;
      }
      items.push_back(std::move(node));
    }
    ASSERT_TRUE(write(std::move(items)));
    items.clear();
    for (int i = 1; i < 400; i += 8) {
      items.push_back(make_node("note", R"({"text":"newer note )" + std::to_string(i) + R"("})",
                                "n" + std::to_string(i), "s2"));
      items.push_back(make_node("note", R"({"text":"newer note )" + std::to_string(i + 1) + R"("})",
                                "n" + std::to_string(i + 1), "s1"));
    }
    for (int i = 0; i < 60; ++i) {
      EdgeWrite edge = make_edge("n" + std::to_string(i), "n" + std::to_string(i + 1),
                                 "edge fact " + std::to_string(i), "e" + std::to_string(i));
      edge.source_id = "s" + std::to_string(i % 3);
      items.push_back(std::move(edge));
    }
    ASSERT_TRUE(write(std::move(items)));
    items.clear();
    for (int i = 0; i < 20; ++i) {
      EdgeWrite edge = make_edge("n" + std::to_string(i), "n" + std::to_string(i + 1),
                                 "edge fact again " + std::to_string(i), "e" + std::to_string(i));
      edge.source_id = "s2";
      items.push_back(std::move(edge));
    }
    ASSERT_TRUE(write(std::move(items)));
    ASSERT_TRUE(engine->drain(60'000));
    ASSERT_GT(count("SELECT COUNT(*) FROM vector_default"), 400);
  }

  void TearDown() override {
    set_fulltext_road_override(std::nullopt);
    if (engine) engine->close();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&trace_connection));
  }

  // Every statement run during `call` whose plan reads a whole growing table.
  void expect_no_whole_table_read(const char* name, const std::function<void()>& call) {
    std::set<std::string> statements;
    {
      Recording recording;
      call();
      statements = recording.statements();
    }
    ASSERT_FALSE(statements.empty()) << name;
    auto conn = open_managed_connection(engine->path());
    ASSERT_TRUE(conn.has_value());
    for (const std::string& sql : statements) {
      for (const std::string& step : whole_table_reads(*conn, sql)) ADD_FAILURE() << name << ": " << sql << "\n  " << step;
    }
  }

  // Statistics as "ANALYZE" writes them of a table whose rows all share one value: each
  // key of every index of the file holds every row, and the tables are small.
  void write_useless_statistics() {
    const std::string path = engine->path();
    engine->close();
    engine.reset();
    auto conn = open_managed_connection(path);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch(
        "ANALYZE sqlite_schema; DELETE FROM sqlite_stat1; "
        "INSERT INTO sqlite_stat1(tbl, idx, stat) SELECT i.tbl_name, i.name, '100000' || "
        "(SELECT group_concat(' 100000', '') FROM pragma_index_info(i.name)) FROM sqlite_schema i "
        "WHERE i.type = 'index' AND i.sql IS NOT NULL; "
        "INSERT INTO sqlite_stat1(tbl, idx, stat) SELECT name, NULL, '3' FROM sqlite_schema "
        "WHERE type = 'table' AND name NOT LIKE 'sqlite%' AND sql NOT LIKE 'CREATE VIRTUAL%';"));
    auto rows = conn->query_int64("SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = 'canonical_nodes'");
    ASSERT_TRUE(rows.has_value());
    ASSERT_GE(rows->value_or(0), 10);
  }

  // The calls that touch a few rows; read_get among them.
  void expect_few_row_calls_read_no_whole_table() {
    expect_no_whole_table_read("erase_source", [&] {
      auto report = engine->erase_source("s2");
      ASSERT_TRUE(report.has_value()) << report.error().text();
      EXPECT_GT(report->nodes_excised, 50u);
    });
    ASSERT_TRUE(engine->transition("n3", LifecycleState::Deleted, std::nullopt));
    expect_no_whole_table_read("purge", [&] { ASSERT_TRUE(engine->purge("n3").has_value()); });
    expect_no_whole_table_read("crossed_boundary_since", [&] {
      auto crossed = engine->crossed_boundary_since(static_cast<int64_t>(std::time(nullptr)) - 60, ReadView{});
      ASSERT_TRUE(crossed.has_value());
    });
    expect_no_whole_table_read("read_projection_status", [&] { ASSERT_TRUE(engine->read_projection_status()); });
    expect_no_whole_table_read("configure_projections, unchanged", [&] {
      auto delta = engine->configure_projections(specs, {});
      ASSERT_TRUE(delta.has_value());
      EXPECT_TRUE(delta->unchanged);
    });
    expect_no_whole_table_read("read_get", [&] {
      auto found = engine->read_get("n7", ReadView{});
      ASSERT_TRUE(found.has_value());
      EXPECT_TRUE(found->has_value());
    });
  }

  std::vector<ProjectionSpec> specs;
};

TEST_F(StatementPlans, ErasurePurgeAndOneRowCallsReadNoWholeTable) { expect_few_row_calls_read_no_whole_table(); }

TEST_F(StatementPlans, StatisticsAnotherProgramWroteSteerNoStatement) {
  write_useless_statistics();
  reopen(CustomEmbedderChoice{std::make_shared<FakeEmbedder>(8)});
  expect_few_row_calls_read_no_whole_table();
  // The statistics stay in the file as they were.
  EXPECT_GT(count("SELECT COUNT(*) FROM sqlite_stat1 WHERE stat LIKE '100000 100000%'"), 20);
}

}  // namespace
}  // namespace korvane::testing
