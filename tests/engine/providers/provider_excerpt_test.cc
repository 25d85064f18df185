#include "engine/providers/provider_excerpt.h"

#include <gtest/gtest.h>

#include "platform/text/utf8.h"

namespace korvane {
namespace {

TEST(ProviderExcerpt, LinesAreQuotedEscapedAndCut) {
  EXPECT_EQ(line_excerpt(R"({"type": "result")"), R"("{\"type\": \"result\"")");
  // Binary bytes, a NUL and control characters are written as escapes.
  EXPECT_EQ(line_excerpt(std::string("\xff\xfe\0ok\x01\n", 7)), R"("\x{ff}\x{fe}\0ok\u{1}\n")");
  // A long line: its first 80 bytes, and how long it was.
  const std::string huge(17 * 1024 * 1024, 'x');
  EXPECT_EQ(line_excerpt(huge), "\"" + std::string(80, 'x') + "...\" (17825792 bytes in all)");
  // The cut never splits a character.
  const std::string accented = std::string(79, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(line_excerpt(accented), "\"" + std::string(79, 'a') + "...\" (85 bytes in all)");
  for (const std::string& line : {huge, accented, std::string("\xc3\x28\xa0\xa1", 4)}) {
    EXPECT_TRUE(text::is_valid_utf8(line_excerpt(line)));
  }
}

TEST(ProviderExcerpt, JsonValuesAndMembers) {
  EXPECT_EQ(json_excerpt(nlohmann::json(std::string("typ\0hidden", 10))), R"("typ\u0000hidden")");
  EXPECT_EQ(json_excerpt(nlohmann::json(1.5)), "1.5");
  EXPECT_EQ(json_excerpt(nlohmann::json(std::string(100, 'y'))),
            "\"" + std::string(79, 'y') + "... (102 bytes in all)");
  const auto reply = nlohmann::json::parse(R"({"request_id": "req-9"})");
  EXPECT_EQ(member_excerpt(reply, "request_id"), R"(has "request_id" "req-9")");
  EXPECT_EQ(member_excerpt(reply, "type"), R"(has no "type")");
  EXPECT_EQ(member_excerpt(nlohmann::json::array(), "type"), "is not an object but []");
}

}  // namespace
}  // namespace korvane
