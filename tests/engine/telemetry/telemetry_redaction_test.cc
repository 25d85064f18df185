// The redaction of telemetry lines: the rules for records and for every other line, and
// the redaction of a file read in pieces, whose output, memory and cost do not depend on
// the pieces, on where the line breaks are or on which erased ids occur how often.
#include "engine/telemetry/telemetry_redaction.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvane::testing {
namespace {

// A record's listed ids go; an erased id anywhere else in an object, or in any other line
// (torn, two records run together, not JSON), loses its bytes wherever it stands.
TEST(RedactJsonlTest, RecordsLoseTheirListedIdsAndOtherLinesEveryErasedId) {
  const ErasedIdSet erased = {"l:gone", "h:00ff", "l:q\"uote"};
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"result_stable_ids":["l:gone","h:keep"],"query_id":"q0-1"})" "\n",
       R"({"query_id":"q0-1","result_stable_ids":["[erased]","h:keep"]})" "\n"},
      {R"({ "result_stable_ids" : ["h:keep"] })" "\n", R"({ "result_stable_ids" : ["h:keep"] })" "\n"},
      {R"({"result_stable_ids":[1,"h:00ff",null]})" "\n", R"({"result_stable_ids":[1,"[erased]",null]})" "\n"},
      {R"({"result_stable_ids":["l:q\"uote"]})" "\n", R"({"result_stable_ids":["[erased]"]})" "\n"},
      // A listed id that an erased one only begins is another id: it stays.
      {R"({"result_stable_ids":["l:gone","l:gone2"]})" "\n", R"({"result_stable_ids":["[erased]","l:gone2"]})" "\n"},
      // An object that holds an erased id anywhere but in that array is no record: a piece
      // of one record joined to a piece of another can put it under any key.
      {R"({"result_stable_ids":"l:gone"})" "\n", R"({"result_stable_ids":"[erased]"})" "\n"},
      {R"({"other":["l:gone"]})" "\n", R"({"other":["[erased]"]})" "\n"},
      {R"({"arm_of":{},"query_chars":4,"":["l:gone","h:keep"],"schema_version":1})" "\n",
       R"({"arm_of":{},"query_chars":4,"":["[erased]","h:keep"],"schema_version":1})" "\n"},
      {R"({"result_stable_ids":["h:keep"],"l:gone":1})" "\n", R"({"result_stable_ids":["h:keep"],"[erased]":1})" "\n"},
      {R"({"result_stable_ids":[["l:gone"]]})" "\n", R"({"result_stable_ids":[["[erased]"]]})" "\n"},
      // Lines that are not objects lose every occurrence, escaped as the engine writes it too.
      {"not json l:gone, l:gone2\n", "not json [erased], [erased]2\n"},
      {R"(["l:gone"])" "\n", R"(["[erased]"])" "\n"},
      {R"({"result_stable_ids":["l:q\"uote)", R"({"result_stable_ids":["[erased])"},
      // The last piece without a line feed: a whole record, then one cut short.
      {R"({"result_stable_ids":["l:gone"]})", R"({"result_stable_ids":["[erased]"]})"},
      {"{\"result_stable_ids\":[\"h:keep\"]}\n{\"result_stable_ids\":[\"l:gone",
       "{\"result_stable_ids\":[\"h:keep\"]}\n{\"result_stable_ids\":[\"[erased]"},
      // A torn record joined by the next one.
      {R"({"result_stable_ids":["h:00{"arm_of":{},"result_stable_ids":["l:gone","h:keep"]})" "\n",
       R"({"result_stable_ids":["h:00{"arm_of":{},"result_stable_ids":["[erased]","h:keep"]})" "\n"},
      {"not json\xff l:gone\n", "not json\xff [erased]\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_jsonl_bytes(c.in, erased), c.out) << c.in;
  EXPECT_EQ(redact_jsonl_bytes(cases[0].in, {}), cases[0].in);
}

// The text fed in pieces.
struct Streamed {
  std::string out;
  size_t most_held = 0;
  uint64_t examined = 0;
};

Streamed stream_in_pieces(std::string_view text, const ErasedIdSet& erased, const std::vector<size_t>& cuts) {
  const TelemetryLineRedaction lines(erased);
  TelemetryStreamRedaction stream(lines);
  Streamed result;
  size_t at = 0;
  for (size_t cut : cuts) {
    stream.feed(text.substr(at, cut - at), result.out);
    at = cut;
  }
  stream.feed(text.substr(at), result.out);
  stream.finish(result.out);
  result.most_held = stream.most_held();
  result.examined = stream.examined();
  return result;
}

std::vector<size_t> every(size_t piece, size_t size) {
  std::vector<size_t> cuts;
  for (size_t at = piece; at < size; at += piece) cuts.push_back(at);
  return cuts;
}

class StreamRedactionTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(StreamRedactionTest, PiecesOfAnySizeGiveWhatTheWholeGives) {
  std::mt19937_64 rng(GetParam());
  const ErasedIdSet erased = {"l:v", "l:gone", "h:00ff"};
  const std::vector<std::string> lines = {
      R"({"query_id":"q1-1","result_stable_ids":["l:v","l:kept"]})",
      R"({"result_stable_ids":["l:gone","l:vx"]})",
      R"({"result_stable_ids":["h:00f)",
      R"({"":["h:00ff"]})",
      "plain text l:gone l:v",
      R"({"result_ids":[1],"result_stable_ids":["l:kept"]})",
      "",
  };
  for (int round = 0; round < 100; ++round) {
    std::string text;
    for (int i = rng() % 40; i > 0; --i) text += lines[rng() % lines.size()] + (rng() % 8 == 0 ? "" : "\n");
    std::vector<size_t> cuts;
    for (size_t at = 0; !text.empty();) {
      at += 1 + rng() % 64;
      if (at >= text.size()) break;
      cuts.push_back(at);
    }
    EXPECT_EQ(stream_in_pieces(text, erased, cuts).out, redact_jsonl_bytes(text, erased)) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, StreamRedactionTest,
                         ::testing::ValuesIn(seeds_from_env("KORVANE_STREAM_REDACTION_SEEDS", 1, 4)));

// A line longer than the longest read whole is redacted by its bytes as it streams by,
// also where an id straddles two pieces; memory stays bounded by that line's bound and
// one piece, and the places looked at stay about one pass, without a single line break.
TEST(StreamRedaction, ALineWithoutBreaksIsRedactedByItsBytesInBoundedMemory) {
  const size_t piece = size_t{1} << 20;
  std::string text;
  std::string expected;
  for (size_t i = 0; text.size() < 6 * kLongestParsedLine; ++i) {
    const std::string filler(piece - 3 - (i % 5), 'x');  // ids across every boundary
    text += filler + "l:gone" + "l:v";
    expected += filler + "[erased][erased]";
  }
  const Streamed streamed = stream_in_pieces(text + "\n" + text, {"l:gone", "l:v"}, every(piece, 2 * text.size() + 1));
  EXPECT_TRUE(streamed.out == expected + "\n" + expected);
  EXPECT_LE(streamed.most_held, kLongestParsedLine + piece);
  EXPECT_LE(streamed.examined, 3 * (2 * text.size() + 1));
}

// One pass whatever the erased ids: every line names one of them, and others, sorting
// before it, occur nowhere (few enough for the vector filter, or more).
TEST(StreamRedaction, EveryShapeOfErasedIdsCostsAboutOnePass) {
  const std::string line = R"({"arm_of":{"7":"text"},"query_id":"q1-7","result_ids":[7],)"
                           R"("result_stable_ids":["l:zz-present","l:kept"],"schema_version":1})" "\n";
  std::string text;
  while (text.size() < (size_t{4} << 20)) text += line;
  const std::string redacted_line = R"({"arm_of":{"7":"text"},"query_id":"q1-7","result_ids":[7],)"
                                    R"("result_stable_ids":["[erased]","l:kept"],"schema_version":1})" "\n";
  for (size_t absent : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{40}}) {
    ErasedIdSet erased = {"l:zz-present"};
    for (size_t i = 0; i < absent; ++i) erased.insert("l:absent-" + std::to_string(i));
    const Streamed streamed = stream_in_pieces(text, erased, every(size_t{1} << 20, text.size()));
    EXPECT_EQ(streamed.out.size(), text.size() / line.size() * redacted_line.size()) << absent;
    EXPECT_EQ(streamed.out.substr(0, redacted_line.size()), redacted_line) << absent;
    EXPECT_LE(streamed.examined, 3 * text.size()) << absent << " absent ids";
  }
}

}  // namespace
}  // namespace korvane::testing
