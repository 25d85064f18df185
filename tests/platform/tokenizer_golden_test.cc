// Compares our encodings with reference tokenizations of real tokenizer.json files and of
// variants of them (tests/data/tokenizer_golden*.jsonl, made by scripts/gen_tokenizer_golden.py;
// the first line of each names the file under the shared data directory). Variants that set truncation or padding in the file are run a
// second time with the settings given through with_truncation / with_padding instead.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/tokenizer/tokenizer.h"
#include "support/test_support.h"

namespace korvane::tokenizer {
namespace {

using nlohmann::json;

// A missing direction is the right, as the reference reads it.
Direction direction_of(const json& j) {
  // Only the exact string "Left" gives kLeft; any other value reads as right, just as an absent
  // member does.
  return j.value("direction", std::string("Right")) == "Left" ? Direction::kLeft : Direction::kRight;
}

// Builds the settings from a reference truncation object. max_length, stride and strategy are read
// with at(), so a missing member throws out of the test instead of taking a default. Any strategy
// other than OnlyFirst or OnlySecond falls through to longest-first.
Truncation truncation_of(const json& j) {
  Truncation t;
  t.max_length = j.at("max_length");
  t.stride = j.at("stride");
  t.direction = direction_of(j);
  const std::string s = j.at("strategy");
  t.strategy = s == "OnlyFirst"    ? TruncationStrategy::kOnlyFirst
               : s == "OnlySecond" ? TruncationStrategy::kOnlySecond
                                   : TruncationStrategy::kLongestFirst;
  return t;
}

Padding padding_of(const json& j) {
  Padding p;
  // A strategy object of the form {"Fixed": n} sets a fixed length; a string strategy leaves
  // length unset.
  if (j.at("strategy").is_object()) p.length = j.at("strategy").at("Fixed").get<std::size_t>();
  p.direction = direction_of(j);
  // An absent or null multiple keeps the Padding default.
  if (j.contains("pad_to_multiple_of") && !j.at("pad_to_multiple_of").is_null()) p.pad_to_multiple_of = j.at("pad_to_multiple_of");
  p.pad_id = j.at("pad_id");
  p.pad_type_id = j.at("pad_type_id");
  p.pad_token = j.at("pad_token");
  return p;
}

Encoding encoding_of(const json& j) {
  // Reads the three parallel arrays of a reference encoding: ids, type ids and attention mask, in
  // that order.
  return {j.at("ids").get<std::vector<int32_t>>(), j.at("type_ids").get<std::vector<int32_t>>(),
          j.at("attention_mask").get<std::vector<int32_t>>()};
}

std::string describe(const Tokenizer& tok, const Encoding& e) {
  std::string out;
  // Each position prints as token(id:type mask), for example hello(5:01) for id 5 of type 0 with
  // mask 1. Ids the tokenizer cannot map print as "?".
  for (std::size_t i = 0; i < e.ids.size(); ++i) {
    out += tok.id_to_token(e.ids[i]).value_or("?") + "(" + std::to_string(e.ids[i]) + ":" +
           std::to_string(e.type_ids[i]) + std::to_string(e.attention_mask[i]) + ") ";
  }
  return out;
}

struct GoldenSet {
  const char* file;  // under tests/data
  int least_cases;   // the least number of comparisons the set must make
};

class TokenizerGolden : public ::testing::TestWithParam<GoldenSet> {
 protected:
  void SetUp() override {
    const std::string golden = std::string(KORVANE_SOURCE_DIR) + "/tests/data/" + GetParam().file;
    std::ifstream in(golden);
    ASSERT_TRUE(in) << golden << " missing";
    // Each line is one JSON record, and the first must be the meta record that names the tokenizer
    // file.
    for (std::string line; std::getline(in, line);) lines_.push_back(json::parse(line));
    ASSERT_FALSE(lines_.empty());
    ASSERT_EQ(lines_[0]["kind"], "meta");
    const auto shared = korvane::testing::shared_data_dir();
    path_ = shared.empty() ? std::filesystem::path() : shared / lines_[0]["file"].get<std::string>();
    // Skipping in SetUp keeps the test body from running, so base_ is parsed only when the file is
    // present.
    if (path_.empty() || !std::filesystem::exists(path_)) {
      GTEST_SKIP() << "shared model data absent: " << lines_[0]["file"];
    }
    base_ = json::parse(korvane::testing::read_file(path_.string()));
  }

  // The tokenizers of one variant: from the patched file, and (when the variant sets truncation
  // or padding) from the file without them plus the same settings given through the API.
  std::vector<std::pair<std::string, Tokenizer>> variants(const json& patch) {
    std::vector<std::pair<std::string, Tokenizer>> out;
    json file = base_;
    // merge_patch follows JSON merge patch: a null in the patch removes that member, objects merge
    // recursively, and anything else replaces.
    file.merge_patch(patch);
    auto from_file = Tokenizer::from_json(file.dump());
    EXPECT_TRUE(from_file.has_value()) << from_file.error();
    // On a load failure the config maps to no tokenizers, so its cases are compared zero times and
    // add nothing to checked.
    if (!from_file) return out;
    out.emplace_back("file", *from_file);
    // The settings the patched file ends with (the real file may carry its own).
    const bool has_truncation = file.contains("truncation") && !file["truncation"].is_null();
    const bool has_padding = file.contains("padding") && !file["padding"].is_null();
    if (has_truncation || has_padding) {
      json bare = file;
      bare["truncation"] = nullptr;
      // Nulling both makes the API the only source of the settings. Equal results then show that
      // with_truncation and with_padding match what loading them from the file does.
      bare["padding"] = nullptr;
      auto tok = Tokenizer::from_json(bare.dump());
      EXPECT_TRUE(tok.has_value()) << tok.error();
      if (!tok) return out;
      Tokenizer api = *tok;
      if (has_truncation) {
        auto t = api.with_truncation(truncation_of(file["truncation"]));
        EXPECT_TRUE(t.has_value()) << t.error();
        if (!t) return out;
        api = *t;
      }
      if (has_padding) api = api.with_padding(padding_of(file["padding"]));
      EXPECT_EQ(api.truncation(), from_file->truncation());
      EXPECT_EQ(api.padding(), from_file->padding());
      out.emplace_back("api", api);
    }
    return out;
  }

  std::filesystem::path path_;
  json base_;
  std::vector<json> lines_;
};

TEST_P(TokenizerGolden, MatchesReferenceOnEveryCase) {
  std::map<std::string, std::vector<std::pair<std::string, Tokenizer>>> configs;
  int checked = 0, failures = 0;
  // Records after the meta line are either configs or encode and batch cases. A config must come
  // before any case that names it, since configs.at throws otherwise.
  for (std::size_t n = 1; n < lines_.size(); ++n) {
    const json& line = lines_[n];
    const std::string kind = line["kind"];
    if (kind == "config") {
      configs[line["name"]] = variants(line["patch"]);
      continue;
    }
    // Every case runs once per variant, so a config that sets truncation or padding counts twice
    // toward checked.
    for (const auto& [how, tok] : configs.at(line["config"])) {
      // n + 1 turns the zero-based index into the one-based line number of the golden file.
      const std::string where = "line " + std::to_string(n + 1) + " (" + line["config"].get<std::string>() + ", " + how + ")";
      if (kind == "encode") {
        const bool specials = line.value("add_special_tokens", true);
        const std::string text = line["text"];
        auto got = line.contains("pair") ? tok.encode_pair(text, line["pair"].get<std::string>(), specials)
                                         : tok.encode(text, specials);
        if (line.contains("error")) {
          EXPECT_FALSE(got.has_value()) << where << ": the reference refuses: " << line["error"];
        } else if (!got) {
          ADD_FAILURE() << where << ": " << got.error();
        } else {
          const Encoding want = encoding_of(line);
          EXPECT_EQ(*got, want) << where << " text " << json(text).dump() << "\n got  " << describe(tok, *got)
                                << "\n want " << describe(tok, want);
          // Only encode mismatches count toward the limit; a batch mismatch is reported but not
          // counted.
          failures += *got == want ? 0 : 1;
        }
      } else {
        ASSERT_EQ(kind, "batch");
        std::vector<std::string> firsts, seconds;
        for (const json& input : line["inputs"]) {
          // An array input is a [first, second] pair, and any pair in the batch sends the whole
          // batch to encode_pair_batch.
          if (input.is_array()) {
            firsts.push_back(input[0]);
            seconds.push_back(input[1]);
          } else {
            firsts.push_back(input);
          }
        }
        std::expected<std::vector<Encoding>, std::string> got;
        if (!seconds.empty()) {
          std::vector<TextPair> pairs;
          for (std::size_t i = 0; i < firsts.size(); ++i) pairs.emplace_back(firsts[i], seconds[i]);
          got = tok.encode_pair_batch(pairs);
        } else {
          got = tok.encode_batch(std::span<const std::string>(firsts));
        }
        // Batch cases carry no expected error, so any failure ends the test.
        ASSERT_TRUE(got.has_value()) << where << ": " << got.error();
        std::vector<Encoding> want;
        for (const json& e : line["encodings"]) want.push_back(encoding_of(e));
        EXPECT_EQ(*got, want) << where;
      }
      ++checked;
      // FAIL returns from the test once more than 20 encode mismatches have been seen.
      if (failures > 20) FAIL() << "too many mismatches";
    }
  }
  // Guards against a golden file that yields too few comparisons, for example because its configs
  // failed to load. The count must exceed least_cases, not merely reach it.
  EXPECT_GT(checked, GetParam().least_cases);
}

INSTANTIATE_TEST_SUITE_P(RealFiles, TokenizerGolden,
                         ::testing::Values(GoldenSet{"tokenizer_golden.jsonl", 2000},
                                           GoldenSet{"tokenizer_golden_minilm.jsonl", 250}),
                         [](const auto& param) { return param.index == 0 ? "BgeSmall" : "MiniLm"; });

}  // namespace
}  // namespace korvane::tokenizer
