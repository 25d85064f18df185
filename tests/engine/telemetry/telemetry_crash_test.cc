// A process killed anywhere inside the redaction of a telemetry file: whether the file is
// rewritten in place (it has a second hard link) or replaced, and whether the redacted
// lines are longer than the original ("[erased]" for a short id) or shorter, the file is
// left as it was, fully redacted, or with a complete copy and the note that names it; the
// next append or redaction finishes the job, and then the file is exactly the redaction
// of what it held plus what was appended since: no record lost, no erased id left, no
// copy or note left beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "engine/telemetry/redaction_copy.h"
#include "engine/telemetry/telemetry_append.h"
#include "engine/telemetry/telemetry_file_redaction.h"
#include "engine/engine_error.h"
#include "support/engine_fixture.h"
#include "support/telemetry_session.h"
#include "support/test_support.h"

namespace korvane::testing {
namespace {

// Whether the file holds the note of an in-place redaction.
bool holds_note(const std::string& file) {
  return ::getxattr(file.c_str(), kNoteAttribute, nullptr, 0) >= 0;
}

std::string records(const std::vector<std::string>& erased_ids, size_t count) {
  std::mt19937_64 rng(count);
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const std::string listed = i % 3 == 0 ? erased_ids[i % erased_ids.size()] : "l:kept-" + std::to_string(i);
    text += R"({"arm_of":{"7":"text"},"query_chars":5,"query_id":"q1-)" + std::to_string(i) +
            R"(","result_ids":[7,8],"result_stable_ids":[")" + listed + R"(","l:w"],"schema_version":1,)" +
            R"("ts_monotonic_ms":)" + std::to_string(rng() % 100000) + R"(,"type":"event"})" "\n";
  }
  return text;
}

// The steps a redaction of the file takes, counted by running it on a copy.
int count_steps(const std::string& file, const std::string& content, const ErasedIdSet& erased, bool hard_link) {
  write_file(file, content);
  if (hard_link) std::filesystem::create_hard_link(file, file + ".other-name");
  int steps = 0;
  set_redaction_steps_for_tests({[&](std::string_view) { ++steps; }, 4096});
  EXPECT_TRUE(redact_telemetry_file(file, erased).has_value());
  set_redaction_steps_for_tests({});
  std::filesystem::remove(file + ".other-name");
  return steps;
}

// What a killed redaction left: the file as it was, redacted, or a complete copy and its
// note.
std::string state_after_kill(const std::string& file, const std::string& before, const std::string& redacted) {
  if (holds_note(file)) {
    return read_file(redaction_temp_path(file)).substr(0, redacted.size()) == redacted ? "noted copy" : "torn copy";
  }
  const std::string now = read_file(file);
  return now == before ? "as it was" : now == redacted ? "redacted" : "garbled";
}

struct Shape {
  const char* name;
  bool hard_link;
  std::vector<std::string> erased;
};

TEST(TelemetryRedactionCrash, AKillAnywhereLeavesWhatTheNextAppendOrRedactionFinishes) {
  const Shape shapes[] = {
      {"in place, longer lines", true, {"l:v"}},
      {"in place, shorter lines", true, {"l:an-erased-id-longer-than-its-marker"}},
      {"replaced, longer lines", false, {"l:v"}},
  };
  for (uint64_t seed : seeds_from_env("KORVANE_REDACTION_CRASH_SEEDS", 1, 2)) {
    std::mt19937_64 rng(seed);
    for (const Shape& shape : shapes) {
      TempDir dir;
      const std::string file = dir.file("t.jsonl"), other = dir.file("t.jsonl.other-name");
      const ErasedIdSet erased(shape.erased.begin(), shape.erased.end());
      const std::string before = records(shape.erased, 600);
      const std::string redacted = redact_jsonl_bytes(before, erased);
      const int steps = count_steps(file, before, erased, shape.hard_link);
      ASSERT_GT(steps, 20) << shape.name;
      for (int round = 0; round < 8; ++round) {
        const int kill_at = 1 + static_cast<int>(rng() % static_cast<uint64_t>(steps));
        SCOPED_TRACE(std::string(shape.name) + ", killed at step " + std::to_string(kill_at) + " of " +
                     std::to_string(steps) + ", seed " + std::to_string(seed));
        write_file(file, before);
        std::filesystem::remove(other);
        if (shape.hard_link) std::filesystem::create_hard_link(file, other);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          int step = 0;
          set_redaction_steps_for_tests({[&](std::string_view) {
                                           if (++step == kill_at) ::kill(::getpid(), SIGKILL);
                                         },
                                         4096});
          (void)redact_telemetry_file(file, erased);
          _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::string left = state_after_kill(file, before, redacted);
        EXPECT_TRUE(left == "as it was" || left == "redacted" || left == "noted copy") << left;

        // Another search's record, then the next erasure, which finds the ids again.
        std::string appended;
        if (round % 2 == 0) {
          const nlohmann::json record = {{"query_id", "q2-" + std::to_string(round)}, {"type", "event"}};
          ASSERT_FALSE(append_jsonl(file, record).has_value());
          appended = record.dump() + "\n";
        }
        ASSERT_TRUE(redact_telemetry_file(file, erased).has_value());
        EXPECT_TRUE(read_file(file) == redacted + appended) << "the file differs from its redaction";
        if (shape.hard_link) {
          EXPECT_TRUE(read_file(other) == redacted + appended) << "the other name differs";
        }
        EXPECT_FALSE(std::filesystem::exists(redaction_temp_path(file)));
        EXPECT_FALSE(holds_note(file));
      }
    }
  }
}

// Through the engine: an erasure killed inside its redaction stays owed, and the next
// erasure, of a source with no rows, finishes it.
// In a child process: a session that searches `searches` times and erases "B", killed at
// the `kill_at`-th step of its redaction (never, with 0); the steps it took go to `count`.
[[noreturn]] void erase_in_child(const std::string& db, const std::string& sink, int searches, int kill_at,
                                 const std::string& count) {
  auto engine = open_engine_without_embedder(db);
  if (!engine || !engine->enable_telemetry(sink)) _exit(2);
  for (int i = 0; i < searches; ++i) {
    if (!search_for(*engine, i % 2 == 0 ? "erased words" : "kept words")) _exit(3);
  }
  int steps = 0;
  set_redaction_steps_for_tests({[&](std::string_view) {
                                   if (++steps == kill_at) ::kill(::getpid(), SIGKILL);
                                 },
                                 4096});
  if (!engine->erase_source("B")) _exit(4);
  std::ofstream(count) << steps;
  _exit(0);
}

int run_child(const std::function<void()>& body) {
  const pid_t child = fork();
  if (child == 0) body();
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A database with a note of "B" and one of "A", and an empty telemetry file with a second
// name, so that it is rewritten in place.
void prepare(const TempDir& dir) {
  auto engine = open_engine_without_embedder(dir.file("m.db"));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->write({make_node("note", "erased words", "v", "B"), make_node("note", "kept words", "w", "A")}));
  engine->close();
  write_file(dir.file("t.jsonl"), "");
  std::filesystem::create_hard_link(dir.file("t.jsonl"), dir.file("second-name.jsonl"));
}

TEST(TelemetryRedactionCrash, AnErasureKilledInItsRedactionIsFinishedByTheNextOne) {
  std::mt19937_64 rng(seeds_from_env("KORVANE_REDACTION_CRASH_SEEDS", 1, 1).front());
  const int searches = 400;
  int steps = 0;
  {
    TempDir counting;
    prepare(counting);
    const std::string count = counting.file("count");
    ASSERT_EQ(run_child([&] { erase_in_child(counting.file("m.db"), counting.file("t.jsonl"), searches, 0, count); }),
              0);
    steps = std::stoi(read_file(count));
  }
  ASSERT_GT(steps, 20);
  for (int round = 0; round < 4; ++round) {
    TempDir dir;
    prepare(dir);
    const std::string db = dir.file("m.db"), sink = dir.file("t.jsonl");
    const int kill_at = 1 + static_cast<int>(rng() % static_cast<uint64_t>(steps - 4));
    SCOPED_TRACE("killed at step " + std::to_string(kill_at) + " of " + std::to_string(steps));
    ASSERT_EQ(run_child([&] { erase_in_child(db, sink, searches, kill_at, dir.file("count")); }), 128 + SIGKILL);

    auto engine = open_engine_without_embedder(db);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->enable_telemetry(sink));
    ASSERT_TRUE(search_for(*engine, "kept words"));  // finishes a copy back first, if one is owed
    auto erased = engine->erase_source("nobody");
    ASSERT_TRUE(erased.has_value()) << erased.error().text();
    engine->close();
    const std::string text = read_file(sink);
    EXPECT_EQ(text.find("\"l:v\""), std::string::npos);
    // Each session's engine marked the file first: the records are the other lines.
    size_t marks = 0;
    for (size_t at = text.find(R"("type":"mark")"); at != std::string::npos; at = text.find(R"("type":"mark")", at + 1)) {
      ++marks;
    }
    EXPECT_EQ(marks, 2u);
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), searches + 1 + marks) << "records lost";
    EXPECT_TRUE(read_file(dir.file("second-name.jsonl")) == text);
    EXPECT_FALSE(std::filesystem::exists(redaction_temp_path(sink)));
    EXPECT_FALSE(holds_note(sink));
  }
}

// The copy's name cannot be removed once (a failing disk) after an in-place redaction: the
// erasure says so, and the next erasure, even of a source with no rows and after a
// reopen, removes it.
TEST(TelemetryRedactionCrash, ACopyWhoseRemovalFailedIsReportedAndGoesWithTheNextErasure) {
  TempDir dir;
  prepare(dir);
  const std::string db = dir.file("m.db"), sink = dir.file("t.jsonl");
  auto engine = open_engine_without_embedder(db);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->enable_telemetry(sink));
  ASSERT_TRUE(search_for(*engine, "erased words"));
  int failures = 1;
  set_redaction_steps_for_tests({{}, size_t{1} << 20, [&](std::string_view step) {
                                   return step == "copy removed" && failures-- > 0 ? EIO : 0;
                                 }});
  auto erased = engine->erase_source("B");
  set_redaction_steps_for_tests({});
  ASSERT_FALSE(erased.has_value());
  const auto* detail = erased.error().get<ErasureIncomplete>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->stage, "telemetry_redaction");
  EXPECT_NE(detail->detail.find("it was redacted, but its copy " + redaction_temp_path(sink) +
                                " could not be removed: Input/output error"),
            std::string::npos)
      << detail->detail;
  EXPECT_TRUE(std::filesystem::exists(redaction_temp_path(sink)));
  EXPECT_EQ(read_file(sink).find("\"l:v\""), std::string::npos);
  engine->close();

  engine = open_engine_without_embedder(db);  // telemetry off
  ASSERT_TRUE(engine);
  auto next = engine->erase_source("nobody");
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_FALSE(std::filesystem::exists(redaction_temp_path(sink)));
  EXPECT_TRUE(read_file(dir.file("second-name.jsonl")) == read_file(sink));
  engine->close();
}

}  // namespace
}  // namespace korvane::testing
