// An engine with a test embedder, and helpers to enrol kinds, declare a vector
// projection and look at the projection tables.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/store/connection_setup.h"
#include "engine/engine.h"
#include "engine/projection/projection_registry.h"
#include "support/engine_fixture.h"
#include "support/fake_embedder.h"

namespace korvane::testing {

// Each test gets a database "vec.db" in its own TempDir; open must run before any helper that uses
// engine.
class ProjectionTest : public ::testing::Test {
 protected:
  // Closes the engine only if open ran.
  void TearDown() override {
    if (engine) engine->close();
  }

  // Any earlier engine is closed and dropped before the reopen. A null embedder opens with
  // NoEmbedderChoice.
  void open(SharedEmbedder embedder) {
    if (engine) engine->close();
    engine.reset();
    EmbedderChoice choice = embedder ? EmbedderChoice(CustomEmbedderChoice{std::move(embedder)})
                                     : EmbedderChoice(NoEmbedderChoice{});
    auto opened = Engine::open_with_choice(db(), std::move(choice));
    ASSERT_TRUE(opened.has_value()) << describe_open_error(opened.error());
    engine = opened->engine;
    report = opened->report;
  }

  // Short back-off and time-out so failing jobs end within milliseconds.
  void fast_retries(uint64_t timeout_ms = 30000) {
    // Needs an open engine; the settings are written under retry_mutex, giving three retries 1 ms
    // apart.
    auto shared = engine->projection().shared();
    std::lock_guard lock(shared->retry_mutex);
    shared->retry_schedule_ms = {1, 1, 1};
    shared->embed_timeout_ms = timeout_ms;
  }

  std::string db() const { return dir.file(db_name); }

  // Each helper opens its own connection to the file, separate from the engine's.
  sql::Connection connect() {
    auto conn = open_managed_connection(db());
    EXPECT_TRUE(conn.has_value());
    return std::move(*conn);
  }

  void exec(const std::string& sql) {
    auto conn = connect();
    auto ok = conn.execute_batch(sql);
    ASSERT_TRUE(ok.has_value()) << sql << ": " << ok.error().message;
  }

  int64_t count(const std::string& sql) {
    auto conn = connect();
    auto value = conn.query_int64(sql);
    EXPECT_TRUE(value.has_value()) << sql << (value ? "" : value.error().message);
    // -1 when the query fails or yields SQL NULL.
    return value && *value ? **value : -1;
  }

  std::string text(const std::string& sql) {
    auto conn = connect();
    auto value = conn.query_text(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    // "<null>" when the query fails or yields SQL NULL.
    return value && *value ? **value : "<null>";
  }

  void enrol(const std::string& kind) {
    // The kind is spliced into the SQL text. INSERT OR IGNORE makes enrolling the same kind twice
    // harmless.
    exec("INSERT OR IGNORE INTO _korvane_vector_kinds(kind, profile, created_at) VALUES('" + kind + "', 'default', 0)");
  }

  // A searchable projection with a vector sub-target: the switch that enrols kinds.
  void declare_vector_projection(bool searchable = true) {
    auto conn = connect();
    StoredProjection stored;
    stored.roles = searchable ? ProjectionRoles{ProjectionRole::Searchable} : ProjectionRoles{ProjectionRole::Filterable};
    stored.vector_declared = true;
    // Stored under the name "dense"; searchable = false gives the Filterable role instead.
    auto ok = persist_projection_row(conn, "dense", stored);
    ASSERT_TRUE(ok.has_value());
  }

  Result<WriteReceipt> write_nodes(const std::string& kind, int n, const std::string& prefix = "body ") {
    std::vector<PreparedWrite> items;
    // Bodies are "body 0", "body 1" and so on, all sent in one write call.
    for (int i = 0; i < n; ++i) items.push_back(make_node(kind, prefix + std::to_string(i)));
    return engine->write(items);
  }

  // Waits (polling) until `predicate` holds or `seconds` pass.
  template <class P>
  bool eventually(P predicate, double seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (predicate()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition met just at the end still counts.
    return predicate();
  }

  TempDir dir;
  std::string db_name = "vec.db";
  std::shared_ptr<Engine> engine;
  std::shared_ptr<const OpenReport> report;
};

}  // namespace korvane::testing
