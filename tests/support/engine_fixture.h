// An engine opened without an embedder on a fresh database, for tests that write.
#pragma once

#include <gtest/gtest.h>

#include "engine/store/connection_setup.h"
#include "engine/engine.h"
#include "support/recording_subscriber.h"
#include "support/test_support.h"

namespace korvane::testing {

// Sets only kind, body, logical id and source; every other NodeWrite field keeps its default.
inline NodeWrite make_node(std::string kind, std::string body, std::optional<std::string> logical_id = std::nullopt,
                           std::string source_id = "src") {
  NodeWrite n;
  n.kind = std::move(kind);
  n.body = std::move(body);
  n.logical_id = std::move(logical_id);
  n.source_id = std::move(source_id);
  return n;
}

// The source is always "src"; only the kind, body and logical id can be chosen.
inline EdgeWrite make_edge(std::string from, std::string to, std::optional<std::string> body = std::nullopt,
                           std::optional<std::string> logical_id = std::nullopt, std::string kind = "knows") {
  EdgeWrite e;
  e.kind = std::move(kind);
  e.from = std::move(from);
  e.to = std::move(to);
  e.body = std::move(body);
  e.logical_id = std::move(logical_id);
  e.source_id = "src";
  return e;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Closes the current engine before opening the same file again, so a test can check what
  // survives a reopen. A new recorder is attached each time, so it holds no events from before the
  // reopen.
  void reopen(EmbedderChoice choice = NoEmbedderChoice{}) {
    if (engine) engine->close();
    engine.reset();
    auto opened = Engine::open_with_choice(dir.file("mem.db"), std::move(choice));
    ASSERT_TRUE(opened.has_value()) << describe_open_error(opened.error());
    engine = opened->engine;
    report = opened->report;
    recorder = std::make_shared<RecordingSubscriber>();
    engine->attach_subscriber(recorder);
  }

  Result<WriteReceipt> write(std::vector<PreparedWrite> items) { return engine->write(items); }

  // A read-only look at the database through a separate connection.
  int64_t count(const std::string& sql) {
    // Opens a new connection on each call. It returns -1 both when the query fails and when it
    // yields NULL.
    auto conn = open_managed_connection(engine->path());
    EXPECT_TRUE(conn.has_value());
    auto value = conn->query_int64(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    return value && *value ? **value : -1;
  }
  std::string text(const std::string& sql) {
    auto conn = open_managed_connection(engine->path());
    EXPECT_TRUE(conn.has_value());
    auto value = conn->query_text(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    // "<null>" stands for both a failed query and a NULL result.
    return value && *value ? **value : "<null>";
  }

  // Members are destroyed in reverse order, so the fixture drops its engine handle before the
  // directory goes.
  TempDir dir;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<const OpenReport> report;
  std::shared_ptr<RecordingSubscriber> recorder;
};

}  // namespace korvane::testing
