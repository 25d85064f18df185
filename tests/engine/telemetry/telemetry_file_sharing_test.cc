// Two programs of one user, each with its own database, write one telemetry file: a
// second engine in another process searches all the while the first one erases, so each
// erasure rewrites the file under the other's appends (replacing it, or in place while it
// has a second name), and erases now and then itself. No record of either is lost and no
// erased id stays.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "support/engine_fixture.h"
#include "support/telemetry_session.h"
#include "support/test_support.h"

namespace korvane::testing {
namespace {

// The other program: searches into `sink` until `stop` exists, erasing a source it listed
// now and then, then writes the number of searches, its last query id and the number of
// erasures to `report`.
[[noreturn]] void search_until_stopped(const std::string& db, const std::string& sink, const std::string& stop,
                                       const std::string& report) {
  auto engine = open_engine_without_embedder(db);
  if (!engine || !engine->enable_telemetry(sink)) _exit(2);
  if (!engine->write({make_node("note", "shared words of the other program", "other", "other")})) _exit(3);
  uint64_t searches = 0, erasures = 0;
  while (!std::filesystem::exists(stop)) {
    if (!search_for(*engine, "words")) _exit(4);
    ++searches;
    if (searches % 100 != 0) continue;
    // Now and then an erasure of its own, so two redactions meet.
    const std::string id = std::to_string(erasures++);
    if (!engine->write({make_node("note", "vanishing words", "y" + id, "other-gone-" + id)})) _exit(5);
    if (!search_for(*engine, "vanishing")) _exit(4);
    ++searches;
    if (!engine->erase_source("other-gone-" + id)) _exit(6);
  }
  std::ofstream(report) << searches << " " << engine->last_telemetry_query_id().value_or("") << " " << erasures
                        << "\n";
  engine->close();
  _exit(0);
}

// The query ids of the file's records, by epoch: the sequence numbers recorded.
std::map<std::string, std::multiset<uint64_t>> recorded_ids(const std::string& sink) {
  std::map<std::string, std::multiset<uint64_t>> ids;
  std::ifstream in(sink);
  for (std::string line; std::getline(in, line);) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object() || !record.contains("query_id")) continue;
    const std::string id = record["query_id"];
    const size_t dash = id.find('-');
    ids[id.substr(0, dash)].insert(std::stoull(id.substr(dash + 1)));
  }
  return ids;
}

TEST(TelemetryFileSharing, NoRecordOfAnotherProcessIsLostToARewrite) {
  TempDir dir;
  const std::string sink = dir.file("shared.jsonl"), stop = dir.file("stop"), report = dir.file("report");
  {  // Earlier sessions' records: each rewrite has some megabytes to copy.
    std::ofstream out(sink);
    for (int i = 0; i < 30000; ++i) {
      out << R"({"arm_of":{"1":"text"},"query_chars":5,"query_id":"q1-)" << i
          << R"(","result_ids":[1],"result_stable_ids":["l:earlier-)" << i << R"("],"schema_version":1,)"
          << R"("ts_monotonic_ms":1,"type":"event"})" "\n";
    }
  }
  const pid_t other = fork();  // before this process opens anything
  ASSERT_GE(other, 0);
  if (other == 0) search_until_stopped(dir.file("other.db"), sink, stop, report);

  auto engine = open_engine_without_embedder(dir.file("mine.db"));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->enable_telemetry(sink).has_value());
  uint64_t my_searches = 0;
  const int rounds = 12;
  for (int round = 0; round < rounds; ++round) {
    const std::string source = "gone-" + std::to_string(round);
    ASSERT_TRUE(engine->write({make_node("note", "words to forget", "x" + std::to_string(round), source)}));
    ASSERT_TRUE(search_for(*engine, "forget").has_value());
    ++my_searches;
    std::filesystem::remove(dir.file("second-name.jsonl"));
    if (round % 2 == 1) std::filesystem::create_hard_link(sink, dir.file("second-name.jsonl"));
    auto erased = engine->erase_source(source);
    ASSERT_TRUE(erased.has_value()) << erased.error().text();
  }
  const std::string my_last = engine->last_telemetry_query_id().value_or("");
  std::ofstream(stop).put('\n');
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  uint64_t other_searches = 0, other_erasures = 0;
  std::string other_last;
  std::ifstream(report) >> other_searches >> other_last >> other_erasures;
  ASSERT_GT(other_searches, 0u);
  engine->close();

  auto ids = recorded_ids(sink);
  const std::string other_epoch = other_last.substr(0, other_last.find('-'));
  const std::string my_epoch = my_last.substr(0, my_last.find('-'));
  std::multiset<uint64_t> all_other, all_mine;
  for (uint64_t i = 0; i < other_searches; ++i) all_other.insert(i);
  for (uint64_t i = 0; i < my_searches; ++i) all_mine.insert(i);
  EXPECT_EQ(ids[other_epoch].size(), other_searches) << "records of the other process lost";
  EXPECT_TRUE(ids[other_epoch] == all_other);
  EXPECT_TRUE(ids[my_epoch] == all_mine);
  EXPECT_EQ(ids["q1"].size(), 30000u);
  const std::string text = read_file(sink);
  for (int round = 0; round < rounds; ++round) {
    EXPECT_EQ(text.find("\"l:x" + std::to_string(round) + "\""), std::string::npos) << round;
  }
  for (uint64_t n = 0; n < other_erasures; ++n) {
    EXPECT_EQ(text.find("\"l:y" + std::to_string(n) + "\""), std::string::npos) << n;
  }
}

}  // namespace
}  // namespace korvane::testing
