// One telemetry file under several names (hard links): processes that append and redact
// through different names run one redaction of the file at a time, and what a redaction
// killed through one name leaves is finished, through any name, only over the bytes it
// was made from; a file deleted and made again never gets an old one's records back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/telemetry/redaction_copy.h"
#include "engine/telemetry/telemetry_append.h"
#include "engine/telemetry/telemetry_file_redaction.h"
#include "support/test_support.h"

namespace korvane::testing {
namespace {

nlohmann::json record(const std::string& query_id, const std::vector<std::string>& ids) {
  return {{"query_id", query_id}, {"result_stable_ids", ids}, {"type", "event"}};
}

// The records of the file by query id, with how often each stands there; lines that are
// not records are counted under "".
std::map<std::string, int> records_in(const std::string& file) {
  std::map<std::string, int> seen;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto value = nlohmann::json::parse(line, nullptr, false);
    seen[value.is_object() && value.contains("query_id") ? value["query_id"].get<std::string>() : ""] += 1;
  }
  return seen;
}

// What stands in the folder besides the names of the file.
std::set<std::string> leftovers(const TempDir& dir, const std::set<std::string>& names) {
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (!names.contains(name)) left.insert(name);
  }
  return left;
}

int wait_for(pid_t child) {
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each process appends a record and then redacts the id it listed the round before,
// through its own name of the file, or all through one name while a second name comes and
// goes (so the file is replaced by some redactions and rewritten in place by others). Two
// redactions that ran together would write back a copy built from bytes read before the
// other one rewrote the file: an erased id back, records lost or doubled.
TEST(TelemetryFileNames, RedactionsThroughSeveralNamesRunOneAtATime) {
  const int processes = 3, rounds = 60;
  for (uint64_t seed : seeds_from_env("KORVANE_TELEMETRY_NAMES_SEEDS", 1, 2)) {
   for (bool one_name : {false, true}) {
    SCOPED_TRACE("seed " + std::to_string(seed) + (one_name ? ", one name" : ", a name each"));
    TempDir dir;
    std::vector<std::string> names;
    std::string earlier;
    for (int i = 0; i < 3000; ++i) {
      earlier += record("q0-" + std::to_string(i), {"l:earlier-" + std::to_string(i), "l:w"}).dump() + "\n";
    }
    write_file(dir.file("t0.jsonl"), earlier);
    for (int p = 0; p < processes; ++p) {
      names.push_back(dir.file("t" + std::to_string(one_name ? 0 : p) + ".jsonl"));
      if (p > 0 && !one_name) std::filesystem::create_hard_link(names[0], names[p]);
    }
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Pieces of various sizes, so the redactions' steps interleave differently.
        set_redaction_steps_for_tests({{}, static_cast<size_t>(512 + 997 * ((seed + p) % 7))});
        for (int round = 0; round < rounds; ++round) {
          const std::string mine = "q" + std::to_string(p + 1) + "-" + std::to_string(round);
          if (append_jsonl(names[p], record(mine, {"l:p" + std::to_string(p) + "-" + std::to_string(round), "l:w"}))) {
            _exit(2);
          }
          if (round == 0) continue;
          const ErasedIdSet erased = {"l:p" + std::to_string(p) + "-" + std::to_string(round - 1)};
          if (auto done = redact_telemetry_file(names[p], erased); !done) {
            std::fprintf(stderr, "%s\n", done.error().message.c_str());
            _exit(3);
          }
        }
        if (!redact_telemetry_file(names[p], {"l:p" + std::to_string(p) + "-" + std::to_string(rounds - 1)})) _exit(3);
        _exit(0);
      }
      children.push_back(child);
    }
    if (one_name) {  // a second name comes and goes until the processes are done
      const std::string second = dir.file("second.jsonl");
      for (int exited = 0; exited < processes;) {
        std::error_code ignored;
        std::filesystem::remove(second, ignored);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        std::filesystem::create_hard_link(names[0], second, ignored);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        int status = 0;
        for (pid_t& child : children) {
          if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            child = -1;
            ++exited;
          }
        }
      }
      std::filesystem::remove(second);
    }
    for (pid_t child : children) {
      if (child > 0) {
        EXPECT_EQ(wait_for(child), 0);
      }
    }

    const std::string text = read_file(names[0]);
    for (int p = 1; p < processes; ++p) EXPECT_TRUE(read_file(names[p]) == text) << "the names differ";
    const auto seen = records_in(names[0]);
    EXPECT_EQ(seen.count(""), 0u) << "a line that is no record: one lost its beginning";
    for (int i = 0; i < 3000; ++i) EXPECT_EQ(seen.count("q0-" + std::to_string(i)) ? seen.at("q0-" + std::to_string(i)) : 0, 1) << i;
    for (int p = 0; p < processes; ++p) {
      for (int round = 0; round < rounds; ++round) {
        const std::string id = "q" + std::to_string(p + 1) + "-" + std::to_string(round);
        EXPECT_EQ(seen.count(id) ? seen.at(id) : 0, 1) << id;
        EXPECT_EQ(text.find("\"l:p" + std::to_string(p) + "-" + std::to_string(round) + "\""), std::string::npos)
            << "an erased id back: " << id;
      }
    }
    std::set<std::string> own;
    for (const std::string& name : names) own.insert(std::filesystem::path(name).filename().string());
    EXPECT_EQ(leftovers(dir, own), std::set<std::string>{});
   }
  }
}

// The steps of a process that redacts `erased` through `name` and is killed at the step
// called `kill_at` (as the redaction names its steps).
pid_t redaction_killed_at(const std::string& name, const ErasedIdSet& erased, const std::string& kill_at) {
  const pid_t child = fork();
  if (child == 0) {
    set_redaction_steps_for_tests({[&](std::string_view step) {
                                     if (step == kill_at) ::kill(::getpid(), SIGKILL);
                                   },
                                   4096});
    (void)redact_telemetry_file(name, erased);
    _exit(0);
  }
  return child;
}

// A record appended by a program of the user's, holding the file's lock as the engine asks.
void append_under_lock(const std::string& name, const std::string& line) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fd);
}

// A's redaction, killed once its copy is noted for an in-place rewrite (or anywhere while
// the copy is written over the file), is finished by whatever reaches the file next,
// through any name: B's erasure through its own name, B's records, and those a program of
// the user's appends under the lock are all kept, and no erased id comes back when A's
// name is used again.
TEST(TelemetryFileNames, AKilledRedactionIsFinishedThroughAnyNameOverTheBytesItWasMadeFrom) {
  struct Case {
    const char* kill_at;
    bool user_appends_first;  // before anything of the engine's reaches the file again
  };
  const Case cases[] = {{"note written", false}, {"note written", true}, {"file cut", true},
                        {"copied back", true},   {"copied back", false}, {"file synced", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("killed at ") + c.kill_at + (c.user_appends_first ? ", the user appends first" : ""));
    TempDir dir;
    const std::string a = dir.file("telA.jsonl"), b = dir.file("telB.jsonl");
    std::string text;
    for (int i = 0; i < 200; ++i) {
      text += record("q1-" + std::to_string(i), {i % 2 == 0 ? "l:a" : "l:b", "l:w"}).dump() + "\n";
    }
    write_file(a, text);
    std::filesystem::create_hard_link(a, b);
    ASSERT_EQ(wait_for(redaction_killed_at(a, {"l:a"}, c.kill_at)), 128 + SIGKILL);

    const std::string users = record("user-1", {"l:u"}).dump() + "\n";
    if (c.user_appends_first) append_under_lock(b, users);
    ASSERT_FALSE(append_jsonl(b, record("qB-0", {"l:b", "l:w"})).has_value());
    ASSERT_TRUE(redact_telemetry_file(b, {"l:b"}).has_value());
    ASSERT_FALSE(append_jsonl(b, record("qB-1", {"l:w"})).has_value());
    if (!c.user_appends_first) append_under_lock(b, users);
    ASSERT_FALSE(append_jsonl(a, record("qA-0", {"l:w"})).has_value());  // A searches again
    ASSERT_TRUE(redact_telemetry_file(a, {"l:a"}).has_value());           // and erases what it owes

    const std::string now = read_file(a);
    EXPECT_TRUE(read_file(b) == now);
    EXPECT_EQ(now.find("\"l:a\""), std::string::npos);
    EXPECT_EQ(now.find("\"l:b\""), std::string::npos) << "B's erased id came back";
    const auto seen = records_in(a);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen.count("q1-" + std::to_string(i)), 1u) << i;
    for (const char* id : {"qB-0", "qB-1", "user-1", "qA-0"}) EXPECT_EQ(seen.count(id), 1u) << id << " lost";
    EXPECT_EQ(seen.size(), 204u);
    EXPECT_EQ(leftovers(dir, {"telA.jsonl", "telB.jsonl"}), std::set<std::string>{});
  }
}

// The log a killed redaction left a note in is deleted and a new one made in its place,
// which on ext4 often takes the freed inode: the new log keeps its records and gets none
// of the old one's back, and the old copy goes.
TEST(TelemetryFileNames, ANewFileInTheOldOnesPlaceNeverGetsItsRecordsBack) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const std::string log = dir.file("tel.jsonl"), second = dir.file("second.jsonl");
    std::string text;
    for (int i = 0; i < 100; ++i) text += record("q1-" + std::to_string(i), {"l:old", "l:w"}).dump() + "\n";
    write_file(log, text);
    std::filesystem::create_hard_link(log, second);
    ASSERT_EQ(wait_for(redaction_killed_at(log, {"l:old"}, round % 2 == 0 ? "note written" : "copied back")),
              128 + SIGKILL);
    std::filesystem::remove(log);
    std::filesystem::remove(second);
    append_under_lock(log, record("new-1", {"l:n"}).dump() + "\n");
    append_under_lock(log, record("new-2", {"l:n"}).dump() + "\n");

    ASSERT_FALSE(append_jsonl(log, record("new-3", {"l:n"})).has_value());  // a search
    ASSERT_TRUE(redact_telemetry_file(log, {"l:nothing-here"}).has_value());
    const auto seen = records_in(log);
    EXPECT_EQ(seen, (std::map<std::string, int>{{"new-1", 1}, {"new-2", 1}, {"new-3", 1}}));
    EXPECT_EQ(leftovers(dir, {"tel.jsonl"}), std::set<std::string>{});
  }
}

}  // namespace
}  // namespace korvane::testing
