// A database file renamed or deleted under an open engine: every change is refused with
// a StorageError that names the path, close says that the log was left unmerged, the
// log is kept, an open at the old path refuses to create an empty database over it, and
// a renamed file put back opens with every row. Background projection commits wait for
// the file to come back instead of recording failures, and background connections never
// create it anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/engine_fixture.h"
#include "support/projection_fixture.h"
#include "support/test_embedders.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// Whether an operation succeeded, whatever it returns.
template <class T>
Result<void> done_or_error(const Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

bool says_moved(const EngineError& error, const std::string& db) {
  return error.code() == ErrorCode::StorageError &&
         error.text().starts_with("database file was moved or deleted while open: " + db + ";");
}

TEST(MovedDatabase, ChangesAreRefusedAndTheLogIsKeptForTheFileToComeBack) {
  for (const bool renamed : {true, false}) {
    SCOPED_TRACE(renamed ? "renamed" : "deleted");
    TempDir dir;
    const std::string db = dir.file("r.db");
    auto opened = Engine::open_with_choice(db, NoEmbedderChoice{});
    ASSERT_TRUE(opened.has_value()) << describe_open_error(opened.error());
    std::shared_ptr<Engine> engine = opened->engine;
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(engine->write({make_node("note", "note " + std::to_string(i), "n" + std::to_string(i))}));
    }
    if (renamed) {
      fs::rename(db, dir.file("moved.db"));
    } else {
      fs::remove(db);
    }

    ProjectionSpec tag;
    tag.name = "tag";
    tag.roles = {ProjectionRole::Filterable};
    const std::vector<std::pair<const char*, std::function<Result<void>()>>> changes = {
        {"write", [&] { return done_or_error(engine->write({make_node("note", "after the move")})); }},
        {"transition", [&] { return engine->transition("n1", LifecycleState::Deleted, std::nullopt); }},
        {"erase_source", [&] { return done_or_error(engine->erase_source("src")); }},
        {"purge", [&] { return engine->purge("n2"); }},
        {"configure_projections", [&] { return done_or_error(engine->configure_projections({tag}, {})); }},
    };
    for (const auto& [name, change] : changes) {
      auto done = change();
      ASSERT_FALSE(done.has_value()) << name;
      EXPECT_TRUE(says_moved(done.error(), db)) << name << ": " << done.error().text();
    }

    const std::string wal = db + "-wal";
    const std::string log = read_file(wal);
    ASSERT_FALSE(log.empty());
    auto closed = engine->close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(says_moved(closed.error(), db)) << closed.error().text();
    EXPECT_NE(closed.error().text().find("remain in " + wal), std::string::npos) << closed.error().text();
    EXPECT_TRUE(read_file(wal) == log) << "the log changed";

    auto again = Engine::open_with_choice(db, NoEmbedderChoice{});
    ASSERT_FALSE(again.has_value());
    const auto* io = std::get_if<OpenIo>(&again.error());
    ASSERT_NE(io, nullptr) << describe_open_error(again.error());
    EXPECT_NE(io->message.find("database file " + db + " does not exist, but the write-ahead log " + wal),
              std::string::npos)
        << io->message;
    EXPECT_FALSE(fs::exists(db));
    EXPECT_TRUE(read_file(wal) == log) << "the log changed";

    if (!renamed) continue;
    // Put back, the file opens with every row written before the move.
    fs::rename(dir.file("moved.db"), db);
    auto back = Engine::open_with_choice(db, NoEmbedderChoice{});
    ASSERT_TRUE(back.has_value()) << describe_open_error(back.error());
    auto conn = open_managed_connection(db);
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM canonical_nodes")->value_or(-1), 20);
    EXPECT_TRUE(back->engine->close().has_value());
  }
}

// Open refuses a missing database file beside a log that holds data and leaves the
// directory as it found it; an empty log is no obstacle.
TEST(MovedDatabase, AnOpenBesideAnOrphanedLogRefusesAndTouchesNothing) {
  for (const std::string& log : {std::string("frames of a database that is gone"), std::string()}) {
    SCOPED_TRACE(log.empty() ? "empty log" : "log with data");
    TempDir dir;
    const std::string db = dir.file("x.db");
    write_file(db + "-wal", log);
    auto opened = Engine::open_with_choice(db, NoEmbedderChoice{});
    if (log.empty()) {
      EXPECT_TRUE(opened.has_value()) << describe_open_error(opened.error());
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    const std::string said = describe_open_error(opened.error());
    EXPECT_NE(said.find("holds data (" + std::to_string(log.size()) + " bytes)"), std::string::npos) << said;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"x.db-wal"});
    EXPECT_EQ(read_file(db + "-wal"), log);
  }
}

// A batch embedded while the file is away is not committed, and not recorded as failed:
// the worker waits, and commits once the file is back.
TEST_F(ProjectionTest, TheProjectionRuntimeWaitsForAMovedFileAndNeverRecreatesIt) {
  auto embedder = std::make_shared<HangingEmbedder>();
  open(embedder);
  auto recorder = std::make_shared<RecordingSubscriber>();
  engine->attach_subscriber(recorder);
  enrol("note");
  ASSERT_TRUE(write_nodes("note", 1).has_value());
  ASSERT_TRUE(eventually([&] { return embedder->entered.load() == 1; }));
  fs::rename(db(), dir.file("away.db"));
  embedder->release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(recorder->mutex);
    return std::ranges::any_of(recorder->events, [](const lifecycle::LifecycleEvent& e) {
      return e.source == lifecycle::EventSource::Sqlite && e.phase == lifecycle::EventPhase::Failed;
    });
  }));
  fs::rename(dir.file("away.db"), db());
  ASSERT_TRUE(engine->drain(10000).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'projection_failures'"), 0);

  // An idle drain looks at the database through a fresh connection: with the file away
  // it finds nothing to open, and creates no empty file that would cost the log.
  ASSERT_TRUE(write_nodes("note", 1, "second ").has_value());
  ASSERT_TRUE(engine->drain(10000).has_value());
  fs::rename(db(), dir.file("away.db"));
  const std::string log = read_file(db() + "-wal");
  EXPECT_FALSE(engine->drain(0).has_value());
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_TRUE(read_file(db() + "-wal") == log) << "the log changed";
  fs::rename(dir.file("away.db"), db());
}

}  // namespace
}  // namespace korvane::testing
