// The byte-pattern search against a plain search, over random texts and pattern sets small
// and large (the two filters), on a small alphabet so that near matches abound; and what a
// search costs, whatever the patterns and however often they occur.
#include "platform/text/byte_patterns.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvane::text {
namespace {

using Match = BytePatterns::Match;

// The occurrence that starts first at or after `from`, the longest of those starting there.
std::optional<Match> plain_find(std::string_view text, const std::vector<std::string>& patterns, size_t from) {
  for (size_t at = from; at < text.size(); ++at) {
    size_t longest = 0;
    for (const std::string& p : patterns) {
      if (!p.empty() && text.substr(at).starts_with(p)) longest = std::max(longest, p.size());
    }
    if (longest != 0) return Match{at, longest};
  }
  return std::nullopt;
}

std::string plain_replace_all(std::string_view text, const std::vector<std::string>& patterns, std::string_view with) {
  std::string out;
  size_t at = 0;
  while (auto match = plain_find(text, patterns, at)) {
    out.append(text.substr(at, match->start - at)).append(with);
    at = match->end();
  }
  return out.append(text.substr(at));
}

class BytePatternsTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(BytePatternsTest, FindsWhatAPlainSearchFinds) {
  std::mt19937_64 rng(GetParam());
  const std::string alphabet = "ab:\"\n\xff";
  const auto random_text = [&](size_t length) {
    std::string s;
    for (size_t i = 0; i < length; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> patterns;
    const size_t count = round % 2 == 0 ? 1 + rng() % 16 : 17 + rng() % 30;
    for (size_t i = 0; i < count; ++i) patterns.push_back(random_text(1 + rng() % 9));
    std::string text = random_text(rng() % 300);
    for (int planted = rng() % 4; planted > 0 && !text.empty(); --planted) {  // perhaps at either end
      const std::string& p = patterns[rng() % patterns.size()];
      text.insert(rng() % (text.size() + 1), p);
    }
    const BytePatterns set(patterns);
    for (size_t from : {size_t{0}, text.size() / 3, text.size()}) {
      EXPECT_EQ(set.find(text, from), plain_find(text, patterns, from)) << round << " from " << from;
    }
    EXPECT_EQ(set.replace_all(text, "[x]"), plain_replace_all(text, patterns, "[x]")) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, BytePatternsTest, ::testing::ValuesIn(testing::seeds_from_env("KORVANE_BYTE_PATTERN_SEEDS", 1, 4)));

TEST(BytePatterns, LongTextsAndTheEdgesOfTheirBlocks) {
  const std::string id = "l:note-4711";
  for (size_t at : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{4096}, size_t{100000 - 11}}) {
    std::string text(100000, 'l');
    text.replace(at, id.size(), id);
    for (size_t extra : {size_t{0}, size_t{15}, size_t{20}}) {
      std::vector<std::string> patterns = {id};
      for (size_t i = 0; i < extra; ++i) patterns.push_back("l:none-" + std::to_string(i));
      EXPECT_EQ(BytePatterns(patterns).find(text), (Match{at, id.size()})) << at << " " << extra;
    }
  }
  EXPECT_FALSE(BytePatterns({"l:x"}).find(std::string(100000, 'x')));
  EXPECT_TRUE(BytePatterns({"", ""}).empty());
  EXPECT_FALSE(BytePatterns({""}).find("abc"));
}

// Every occurrence in turn costs one pass over the text, whether every pattern occurs, some
// never do (and sort before the one that does), or there are too many for the vector filter.
TEST(BytePatterns, FindingEveryOccurrenceLooksAtEachPlaceAboutOnce) {
  const std::string line = R"({"arm_of":{"7":"text"},"query_id":"q1-7","result_stable_ids":["l:zz-present"]})" "\n";
  std::string text;
  while (text.size() < (size_t{2} << 20)) text += line;
  for (size_t absent : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{40}}) {
    std::vector<std::string> patterns = {"l:zz-present"};
    for (size_t i = 0; i < absent; ++i) patterns.push_back("l:absent-" + std::to_string(i));
    const BytePatterns set(patterns);
    BytePatterns::Cost cost;
    size_t found = 0;
    size_t at = 0;
    while (auto match = set.find(text, at, &cost)) {
      ++found;
      at = match->end();
    }
    EXPECT_EQ(found, text.size() / line.size()) << absent;
    EXPECT_LE(cost.examined, text.size() + found * set.longest()) << absent << " absent ids";
  }
}

}  // namespace
}  // namespace korvane::text
