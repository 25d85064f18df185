// The telemetry sink: query ids, feedback validation, the exact record lines, and a file
// that cannot be written.
#include "engine/search/telemetry_sink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <unordered_set>

#include "support/test_support.h"

namespace korvane {
namespace {

using korvane::testing::read_file;
using korvane::testing::TempDir;

// Splits the file's text on newlines, so each JSON record can be checked by itself. An empty file
// gives no lines, and a last line without a trailing newline is still kept.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Before enable() there is no sink. Feedback is refused with invalid_argument, and record_query
// assigns no id, so last_query_id stays empty.
TEST(TelemetrySink, BeforeEnablingNothingIsKnown) {
  TelemetrySink sink;
  EXPECT_FALSE(sink.last_query_id().has_value());
  auto refused = sink.record_feedback("q0-0", {}, {}, "user");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EngineError::invalid_argument("telemetry is not enabled"));
  sink.record_query(3, {});  // no sink: nothing happens
  EXPECT_FALSE(sink.last_query_id().has_value());
}

// Only ids the sink has issued are accepted. After one query, that is "q0-0"; the case table shows
// a single leading plus before each number is tolerated.
TEST(TelemetrySink, FeedbackAcceptsOnlyIssuedIds) {
  TempDir dir;
  TelemetrySink sink;
  ASSERT_TRUE(sink.enable(dir.file("t.jsonl")));
  sink.record_query(1, {});
  EXPECT_EQ(sink.last_query_id(), "q0-0");
  struct Case {
    const char* id;
    bool accepted;
  };
  // The refused cases are "q0-1", which no query has received yet, and "q1-0", whose first number
  // differs. Also refused are a missing part, an extra character, a doubled sign, an uppercase Q
  // and 18446744073709551616, which is 2^64 and one past the largest uint64.
  const Case cases[] = {{"q0-0", true},  {"q+0-+0", true}, {"q0-1", false}, {"q1-0", false},
                        {"0-0", false},  {"q0", false},    {"q-0", false},  {"q0-", false},
                        {"q0--0", false}, {"q0-0x", false}, {"q 0-0", false}, {"q0-18446744073709551616", false},
                        {"Q0-0", false}, {"q++0-0", false}};
  for (const Case& c : cases) {
    auto outcome = sink.record_feedback(c.id, {1}, {}, "user");
    EXPECT_EQ(outcome.has_value(), c.accepted) << c.id;
    if (!c.accepted) {
      EXPECT_EQ(outcome.error(), EngineError::invalid_argument("unknown query_id")) << c.id;
    }
  }
}

// Each record is one JSON line whose keys appear in byte order, "arm_of" first and "type" last.
// Query lines also carry a monotonic timestamp, so they are compared only in pieces.
TEST(TelemetrySink, WritesRecordsWithKeysInByteOrder) {
  TempDir dir;
  const std::string path = dir.file("t.jsonl");
  TelemetrySink sink;
  ASSERT_TRUE(sink.enable(path));
  // Cursor 10 appears twice, with branches "text" and then "graph_arm"; result_ids keeps all three
  // hits in their given order.
  sink.record_query(5, {{10, "text", "l:doc-10"}, {9, "vector", "h:abc"}, {10, "graph_arm", "l:doc-10"}});
  sink.record_query(0, {});
  // The second query received "q0-1", so feedback naming it is accepted.
  ASSERT_TRUE(sink.record_feedback("q0-1", {7, 8}, {}, "human"));
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 3u);
  // The cursor 10 occurs twice: the later hit's branch wins; "10" sorts before "9".
  const std::string first = lines[0];
  // The prefix stops at ts_monotonic_ms because the timestamp changes between runs; the line is
  // then only checked to end with the type key.
  const std::string prefix =
      R"({"arm_of":{"10":"graph_arm","9":"vector"},"query_chars":5,"query_id":"q0-0","result_ids":[10,9,10],)"
      R"("result_stable_ids":["l:doc-10","h:abc","l:doc-10"],"schema_version":1,"ts_monotonic_ms":)";
  EXPECT_EQ(first.substr(0, prefix.size()), prefix);
  EXPECT_NE(first.find(R"(,"type":"event"})"), std::string::npos);
  EXPECT_NE(lines[1].find(R"({"arm_of":{},"query_chars":0,"query_id":"q0-1","result_ids":[],"result_stable_ids":[],)"),
            std::string::npos);
  // The feedback line has no timestamp, so it can be compared whole.
  EXPECT_EQ(lines[2],
            R"({"irrelevant_ids":[],"label_source":"human","query_id":"q0-1","relevant_ids":[7,8],)"
            R"("schema_version":1,"type":"feedback"})");
}

// A failed enable leaves the current sink and its numbering in place. A successful one starts a
// new file and forgets every earlier id.
TEST(TelemetrySink, EnablingAgainRestartsNumberingAndAFailedEnableKeepsTheOldSink) {
  TempDir dir;
  TelemetrySink sink;
  ASSERT_TRUE(sink.enable(dir.file("a.jsonl")));
  sink.record_query(1, {});
  sink.record_query(1, {});
  // The directory does not exist, so the file cannot be opened and enable returns StorageError.
  auto refused = sink.enable(dir.file("missing/dir/b.jsonl"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::StorageError);
  // The old sink is still active: the third query gets "q0-2" and file a.jsonl now holds three
  // lines.
  sink.record_query(1, {});
  EXPECT_EQ(sink.last_query_id(), "q0-2");
  EXPECT_EQ(lines_of(dir.file("a.jsonl")).size(), 3u);

  // After a successful re-enable, "q0-0" from the old file is no longer known, and the next query
  // is numbered "q0-0" again.
  ASSERT_TRUE(sink.enable(dir.file("b.jsonl")));
  EXPECT_FALSE(sink.last_query_id().has_value());
  EXPECT_FALSE(sink.record_feedback("q0-0", {}, {}, "x"));
  sink.record_query(1, {});
  EXPECT_EQ(sink.last_query_id(), "q0-0");
}

// The directory is removed after enable, so later appends cannot reach the file.
TEST(TelemetrySink, AFileThatCannotBeWrittenLosesRecordsSilently) {
  TempDir dir;
  const std::string path = dir.file("gone/t.jsonl");
  std::filesystem::create_directory(dir.file("gone"));
  TelemetrySink sink;
  ASSERT_TRUE(sink.enable(path));
  std::filesystem::remove_all(dir.file("gone"));
  // record_query reports nothing, so these lost records are only visible through the ids that were
  // still issued.
  sink.record_query(1, {{1, "text", "h:x"}});
  sink.record_query(1, {});
  EXPECT_EQ(sink.last_query_id(), "q0-1");  // the sequence advanced although nothing was written
  // Feedback reports the failed write as StorageError instead of dropping it silently.
  auto feedback = sink.record_feedback("q0-1", {}, {}, "x");
  ASSERT_FALSE(feedback);
  EXPECT_EQ(feedback.error().code(), ErrorCode::StorageError);
  // Recreating the directory makes the next record create the file again.
  std::filesystem::create_directory(dir.file("gone"));
  // The one line written carries "q0-2", which shows the numbering kept counting across the two
  // lost records.
  sink.record_query(1, {});
  EXPECT_EQ(lines_of(path).size(), 1u);
  EXPECT_NE(lines_of(path)[0].find(R"("query_id":"q0-2")"), std::string::npos);
}

// A search in flight while an erasure redacts the file records the erased ids as
// "[erased]"; a search begun after the redaction records what it found.
TEST(TelemetrySink, ASearchInFlightDuringARedactionLeavesTheErasedIdsOut) {
  TempDir dir;
  const std::string path = dir.file("t.jsonl");
  TelemetrySink sink;
  ASSERT_TRUE(sink.enable(path));
  // The passes are held in optionals so they can be released at a chosen point below, before the
  // third search begins.
  std::optional<TelemetrySink::QueryPass> before(sink.begin_query());
  // The set of erased ids is registered while the location lock is held. Only the pass begun
  // before this call, "before", is affected.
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
  // With the earlier passes released, a pass begun now records the id as it was found.
  std::optional<TelemetrySink::QueryPass> later(sink.begin_query());
  sink.record_query(1, {{1, "text", "l:gone"}}, &*later);
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("result_stable_ids":["[erased]","l:kept"])"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("result_stable_ids":["l:gone"])"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("result_stable_ids":["l:gone"])"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace korvane
