// The byte-pattern search against a plain search, over random texts and pattern sets small
// and large (the two filters), on a small alphabet so that near matches abound.
#include "platform/text/byte_patterns.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvane::text {
namespace {

std::optional<size_t> plain_first_end(std::string_view text, const std::vector<std::string>& patterns) {
  std::optional<size_t> best;
  for (const std::string& p : patterns) {
    if (p.empty()) continue;
    const size_t at = text.find(p);
    if (at != std::string_view::npos && (!best || at + p.size() < *best)) best = at + p.size();
  }
  return best;
}

std::string plain_replace_all(std::string_view text, std::vector<std::string> patterns, std::string_view with) {
  std::sort(patterns.begin(), patterns.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const auto match = std::find_if(patterns.begin(), patterns.end(), [&](const std::string& p) {
      return !p.empty() && text.substr(at).starts_with(p);
    });
    if (match == patterns.end()) {
      out.push_back(text[at++]);
    } else {
      out.append(with);
      at += match->size();
    }
  }
  return out;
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
    const size_t count = round % 2 == 0 ? 1 + rng() % 6 : 17 + rng() % 30;
    for (size_t i = 0; i < count; ++i) patterns.push_back(random_text(1 + rng() % 9));
    std::string text = random_text(rng() % 300);
    if (rng() % 2 == 0 && !text.empty()) {  // plant one, perhaps at either end
      const std::string& p = patterns[rng() % patterns.size()];
      text.insert(rng() % (text.size() + 1), p);
    }
    const BytePatterns set(patterns);
    EXPECT_EQ(set.first_end(text), plain_first_end(text, patterns)) << round;
    EXPECT_EQ(set.replace_all(text, "[x]"), plain_replace_all(text, patterns, "[x]")) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, BytePatternsTest, ::testing::ValuesIn(testing::seeds_from_env("KORVANE_BYTE_PATTERN_SEEDS", 1, 4)));

TEST(BytePatterns, LongTextsAndTheEdgesOfTheirBlocks) {
  const std::string id = "l:note-4711";
  for (size_t at : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{4096}, size_t{100000 - 11}}) {
    std::string text(100000, 'l');
    text.replace(at, id.size(), id);
    for (size_t extra : {size_t{0}, size_t{20}}) {
      std::vector<std::string> patterns = {id};
      for (size_t i = 0; i < extra; ++i) patterns.push_back("l:none-" + std::to_string(i));
      EXPECT_EQ(BytePatterns(patterns).first_end(text), at + id.size()) << at << " " << extra;
    }
  }
  EXPECT_FALSE(BytePatterns({"l:x"}).first_end(std::string(100000, 'x')));
  EXPECT_TRUE(BytePatterns({"", ""}).empty());
  EXPECT_FALSE(BytePatterns({""}).first_end("abc"));
}

}  // namespace
}  // namespace korvane::text
