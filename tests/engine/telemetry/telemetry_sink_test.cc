// The telemetry sink: query ids and their epochs, feedback validation, the exact record
// lines, a file that cannot be written, the path resolved once, torn records, and paths
// that are not regular files.
#include "engine/telemetry/telemetry_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_set>

#include "engine/telemetry/telemetry_append.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TelemetrySink, BeforeEnablingNothingIsKnown) {
  TelemetrySink sink;
  EXPECT_FALSE(sink.last_query_id().has_value());
  auto refused = sink.record_feedback("q0-0", {}, {}, "user");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EngineError::invalid_argument("telemetry is not enabled"));
  sink.record_query(3, {});  // no sink: nothing happens
  EXPECT_FALSE(sink.last_query_id().has_value());
}

// The epoch of the sink's ids ("q<epoch>-<seq>"), read from its first id.
std::string epoch_of(const TelemetrySink& sink) {
  const std::string id = sink.last_query_id().value_or("");
  EXPECT_EQ(id.rfind('q', 0), 0u) << id;
  return id.substr(1, id.find('-') - 1);
}

TEST(TelemetrySink, FeedbackAcceptsOnlyIssuedIds) {
  TempDir dir;
  TelemetrySink sink;
  ASSERT_TRUE(sink.enable(dir.file("t.jsonl")));
  sink.record_query(1, {});
  const std::string e = epoch_of(sink);
  EXPECT_EQ(sink.last_query_id(), "q" + e + "-0");
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {{"q" + e + "-0", true},  {"q+" + e + "-+0", true}, {"q" + e + "-1", false},
                        {"q0-0", false},         {e + "-0", false},        {"q" + e, false},
                        {"q-0", false},          {"q" + e + "-", false},   {"q" + e + "--0", false},
                        {"q" + e + "-0x", false}, {"q " + e + "-0", false}, {"q" + e + "-18446744073709551616", false},
                        {"Q" + e + "-0", false}, {"q++" + e + "-0", false}};
  for (const Case& c : cases) {
    auto outcome = sink.record_feedback(c.id, {1}, {}, "user");
    EXPECT_EQ(outcome.has_value(), c.accepted) << c.id;
    if (!c.accepted) {
      EXPECT_EQ(outcome.error(), EngineError::invalid_argument("unknown query_id")) << c.id;
    }
  }
}

TEST(TelemetrySink, WritesRecordsWithKeysInByteOrder) {
  TempDir dir;
  const std::string path = dir.file("t.jsonl");
  TelemetrySink sink;
  ASSERT_TRUE(sink.enable(path));
  sink.record_query(5, {{10, "text", "l:doc-10"}, {9, "vector", "h:abc"}, {10, "graph_arm", "l:doc-10"}});
  const std::string e = epoch_of(sink);
  sink.record_query(0, {});
  ASSERT_TRUE(sink.record_feedback("q" + e + "-1", {7, 8}, {}, "human"));
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 3u);
  // The cursor 10 occurs twice: the later hit's branch wins; "10" sorts before "9".
  const std::string first = lines[0];
  const std::string prefix =
      R"({"arm_of":{"10":"graph_arm","9":"vector"},"query_chars":5,"query_id":"q)" + e +
      R"(-0","result_ids":[10,9,10],"result_stable_ids":["l:doc-10","h:abc","l:doc-10"],"schema_version":1,)"
      R"("ts_monotonic_ms":)";
  EXPECT_EQ(first.substr(0, prefix.size()), prefix);
  EXPECT_NE(first.find(R"(,"type":"event"})"), std::string::npos);
  EXPECT_NE(lines[1].find(R"({"arm_of":{},"query_chars":0,"query_id":"q)" + e +
                          R"(-1","result_ids":[],"result_stable_ids":[],)"),
            std::string::npos);
  EXPECT_EQ(lines[2], R"({"irrelevant_ids":[],"label_source":"human","query_id":"q)" + e +
                          R"(-1","relevant_ids":[7,8],"schema_version":1,"type":"feedback"})");
}

// Each installation of a sink numbers its ids under an epoch of its own, so the sessions
// that write one file never repeat an id there; feedback takes the current sink's ids.
TEST(TelemetrySink, EnablingAgainStartsANewEpochAndAFailedEnableKeepsTheOldSink) {
  TempDir dir;
  TelemetrySink sink;
  ASSERT_TRUE(sink.enable(dir.file("a.jsonl")));
  sink.record_query(1, {});
  const std::string first_epoch = epoch_of(sink);
  sink.record_query(1, {});
  auto refused = sink.enable(dir.file("missing/dir/b.jsonl"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::StorageError);
  sink.record_query(1, {});
  EXPECT_EQ(sink.last_query_id(), "q" + first_epoch + "-2");
  EXPECT_EQ(lines_of(dir.file("a.jsonl")).size(), 3u);

  ASSERT_TRUE(sink.enable(dir.file("a.jsonl")));  // the same file again, as a later session does
  EXPECT_FALSE(sink.last_query_id().has_value());
  sink.record_query(1, {});
  const std::string second_epoch = epoch_of(sink);
  EXPECT_GT(std::stoull(second_epoch), std::stoull(first_epoch));
  EXPECT_FALSE(sink.record_feedback("q" + first_epoch + "-0", {}, {}, "x"));
  EXPECT_TRUE(sink.record_feedback("q" + second_epoch + "-0", {}, {}, "x"));
  TelemetrySink other;  // another engine of the same process, the same file
  ASSERT_TRUE(other.enable(dir.file("a.jsonl")));
  other.record_query(1, {});
  std::set<std::string> ids;
  for (const std::string& line : lines_of(dir.file("a.jsonl"))) {
    const auto record = nlohmann::json::parse(line);
    if (record["type"] == "event") {
      EXPECT_TRUE(ids.insert(record["query_id"].get<std::string>()).second) << line;
    }
  }
  EXPECT_EQ(ids.size(), 5u);
}

TEST(TelemetrySink, AFileThatCannotBeWrittenLosesRecordsSilently) {
  TempDir dir;
  const std::string path = dir.file("gone/t.jsonl");
  std::filesystem::create_directory(dir.file("gone"));
  TelemetrySink sink;
  ASSERT_TRUE(sink.enable(path));
  std::filesystem::remove_all(dir.file("gone"));
  sink.record_query(1, {{1, "text", "h:x"}});
  const std::string e = epoch_of(sink);
  sink.record_query(1, {});
  EXPECT_EQ(sink.last_query_id(), "q" + e + "-1");  // the sequence advanced although nothing was written
  auto feedback = sink.record_feedback("q" + e + "-1", {}, {}, "x");
  ASSERT_FALSE(feedback);
  EXPECT_EQ(feedback.error().code(), ErrorCode::StorageError);
  // Recreating the directory makes the next record create the file again.
  std::filesystem::create_directory(dir.file("gone"));
  sink.record_query(1, {});
  EXPECT_EQ(lines_of(path).size(), 1u);
  EXPECT_NE(lines_of(path)[0].find(R"("query_id":"q)" + e + R"(-2")"), std::string::npos);
}

// The path is resolved once: records keep going to the file it named then, which is the
// file an erasure redacts, whatever the symbolic link points at later.
TEST(TelemetrySink, ASymbolicLinkIsFollowedOnceWhenTheSinkIsInstalled) {
  TempDir dir;
  const std::string link = dir.file("current.jsonl");
  std::filesystem::create_symlink("a.jsonl", link);
  TelemetrySink sink;
  ASSERT_TRUE(sink.enable(link));
  std::filesystem::remove(link);
  std::filesystem::create_symlink("b.jsonl", link);  // rotated by repointing the link
  sink.record_query(1, {{1, "text", "l:x"}});
  EXPECT_EQ(lines_of(dir.file("a.jsonl")).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("b.jsonl")));
  const std::string file = sink.with_locked_location([](const TelemetrySink::Location* at) { return at->file; });
  EXPECT_EQ(file, std::filesystem::canonical(dir.file("a.jsonl")).string());
}

// A record cut short (a crash, a full disk) does not swallow the next one: it starts a
// line of its own.
TEST(TelemetrySink, ARecordAfterATornOneStartsItsOwnLine) {
  TempDir dir;
  const std::string path = dir.file("t.jsonl");
  write_file(path, R"({"result_stable_ids":["l:x)");
  TelemetrySink sink;
  ASSERT_TRUE(sink.enable(path));
  sink.record_query(1, {{1, "text", "l:y"}});
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"result_stable_ids":["l:x)");
  EXPECT_TRUE(nlohmann::json::accept(lines[1])) << lines[1];
}

// Only a regular file (or a path where one can be created) takes records: nothing else is
// opened for writing, and the refusal says what the path names.
TEST(TelemetrySink, APathThatIsNotARegularFileIsRefused) {
  TempDir dir;
  TelemetrySink sink;
  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      {dir.path().string(), "Is a directory"},
      {"/dev/null", "it is a character device, not a regular file: telemetry goes only to a regular file (or to a "
                    "path where one can be created)"},
      {"/dev/zero", "it is a character device, not a regular file: telemetry goes only to a regular file (or to a "
                    "path where one can be created)"},
  };
  for (const Case& c : cases) {
    auto refused = sink.enable(c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error(), EngineError::storage("the telemetry sink \"" + c.path +
                                                    "\" cannot be opened for appending: " + c.reason));
  }
  EXPECT_FALSE(sink.enabled());
}

// A search in flight while an erasure redacts the file records the erased ids as
// "[erased]"; a search begun after the redaction records what it found.
TEST(TelemetrySink, ASearchInFlightDuringARedactionLeavesTheErasedIdsOut) {
  TempDir dir;
  const std::string path = dir.file("t.jsonl");
  TelemetrySink sink;
  ASSERT_TRUE(sink.enable(path));
  std::optional<TelemetrySink::QueryPass> before(sink.begin_query());
  sink.with_locked_location([&](const TelemetrySink::Location*) {
    sink.forget_for_searches_in_flight(std::make_shared<const std::unordered_set<std::string>>(
        std::unordered_set<std::string>{"l:gone"}));
    return 0;
  });
  std::optional<TelemetrySink::QueryPass> after(sink.begin_query());
  sink.record_query(1, {{1, "text", "l:gone"}, {2, "text", "l:kept"}}, &*before);
  sink.record_query(1, {{1, "text", "l:gone"}}, &*after);
  before.reset();
  after.reset();
  std::optional<TelemetrySink::QueryPass> later(sink.begin_query());
  sink.record_query(1, {{1, "text", "l:gone"}}, &*later);
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("result_stable_ids":["[erased]","l:kept"])"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("result_stable_ids":["l:gone"])"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("result_stable_ids":["l:gone"])"), std::string::npos) << lines[2];
}

// While another program holds the file's lock, searches wait for it side by side, each a
// short while of its own, never behind another search's wait: all of them are waiting at
// once, and each drops its record, counted.
TEST(TelemetrySink, SearchesWaitForALockedFileSideBySide) {
  TempDir dir;
  const std::string path = dir.file("t.jsonl");
  write_file(path, "");
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {  // a log shipper that holds the file until told to let it go
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(2);
    ::close(release[1]);
    char byte = 0;
    (void)::read(release[0], &byte, 1);
    _exit(0);
  }
  ::close(release[0]);
  while (true) {  // until the holder has it
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    if (held) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  TelemetrySink sink;
  ASSERT_TRUE(sink.enable(path));
  constexpr int kSearches = 8;
  std::mutex mutex;
  std::condition_variable all_waiting;
  int waiting = 0;
  bool together = false, gave_up = false;
  set_append_wait_for_tests([&] {
    std::unique_lock lock(mutex);
    if (++waiting == kSearches) all_waiting.notify_all();
    // Searches queued behind one another's wait never get here together.
    if (gave_up) return;
    together = all_waiting.wait_for(lock, std::chrono::seconds(60), [&] { return waiting == kSearches; });
    gave_up = !together;
  });
  std::vector<std::thread> searches;
  for (int i = 0; i < kSearches; ++i) searches.emplace_back([&] { sink.record_query(1, {{1, "text", "l:x"}}); });
  for (std::thread& search : searches) search.join();
  set_append_wait_for_tests({});
  EXPECT_TRUE(together) << "the searches waited for the file one after another";
  EXPECT_EQ(sink.records_dropped(), static_cast<uint64_t>(kSearches));
  EXPECT_EQ(sink.last_query_id().value_or("").substr(0, 1), "q");
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(path), "");
  sink.record_query(1, {});  // the file let go: records go in again
  EXPECT_EQ(lines_of(path).size(), 1u);
}

}  // namespace
}  // namespace korvane
