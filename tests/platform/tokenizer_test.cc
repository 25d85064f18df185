// The tokenizer's own behaviour beyond the reference tokenizations: load errors, settings given
// by callers, robustness against corrupted files and invalid text, and use from many threads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/tokenizer/tokenizer.h"
#include "support/test_support.h"

namespace korvane::tokenizer {
namespace {

using nlohmann::json;

// A small but complete BERT-style tokenizer file.
json tiny_file() {
  // Ids are the array positions: [PAD] is 0, hello 5, ##s 7 and ##b 19, for 20 vocabulary entries.
  // The expected ids in the tests below rely on these numbers.
  json vocab = json::object();
  const char* tokens[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "hello", "world", "##s", "a", "b",
                          "c",     ",",     "!",     "un",    "##aff", "##able", "the", "cafe", "日", "##b"};
  for (int i = 0; i < static_cast<int>(std::size(tokens)); ++i) vocab[tokens[i]] = i;
  auto special = [](const char* content, int id) {
    return json{{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false},
                {"rstrip", false}, {"normalized", false}, {"special", true}};
  };
  // The normalizer lowercases and, with strip_accents null, also drops accents, as the café test
  // shows. The template wraps one text as [CLS] A [SEP] and a pair as [CLS] A [SEP] B [SEP], with
  // B and its [SEP] of type 1.
  return json{
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", json::array({special("[PAD]", 0), special("[UNK]", 1), special("[CLS]", 2),
                                    special("[SEP]", 3), special("[MASK]", 4)})},
      {"normalizer",
       {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true}, {"strip_accents", nullptr},
        {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", json::parse(R"([{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},
                                    {"SpecialToken":{"id":"[SEP]","type_id":0}}])")},
        {"pair", json::parse(R"([{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},
                                  {"SpecialToken":{"id":"[SEP]","type_id":0}},{"Sequence":{"id":"B","type_id":1}},
                                  {"SpecialToken":{"id":"[SEP]","type_id":1}}])")},
        {"special_tokens", json::parse(R"({"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]},
                                            "[SEP]":{"id":"[SEP]","ids":[3],"tokens":["[SEP]"]}})")}}},
      {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
      {"model",
       {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 100}, {"vocab", vocab}}},
  };
}

Tokenizer tiny() {
  auto tok = Tokenizer::from_json(tiny_file().dump());
  EXPECT_TRUE(tok.has_value()) << tok.error();
  return *tok;
}

// On an error the failure is recorded and an empty vector is returned, so the comparison that
// follows fails instead of reading a missing value.
std::vector<int32_t> ids(const std::expected<Encoding, std::string>& e) {
  EXPECT_TRUE(e.has_value()) << e.error();
  return e ? e->ids : std::vector<int32_t>{};
}

TEST(Tokenizer, EncodesTextsPairsAndBatches) {
  const Tokenizer tok = tiny();
  // The text is lowercased and split at punctuation: hello 5, "," 11, worlds as world 6 + ##s 7,
  // "!" 12, and unaffable as un 13 ##aff 14 ##able 15, all between [CLS] 2 and [SEP] 3.
  EXPECT_EQ(ids(tok.encode("Hello, WORLDS! unaffable")), (std::vector<int32_t>{2, 5, 11, 6, 7, 12, 13, 14, 15, 3}));
  // Café loses its accent and case to match cafe 17. Chinese characters become one-character
  // words, so 日 is 18, and 本, which is not in the vocabulary, becomes [UNK] 1.
  EXPECT_EQ(ids(tok.encode("Café 日本")), (std::vector<int32_t>{2, 17, 18, 1, 3}));
  // Empty text still gets the template's two special tokens.
  EXPECT_EQ(ids(tok.encode("")), (std::vector<int32_t>{2, 3}));
  // Without special tokens the template is skipped and only the word's id remains.
  EXPECT_EQ(ids(tok.encode("hello", false)), (std::vector<int32_t>{5}));
  // [MASK] is found as an added token and splits the text there, so the "b" right after it is a
  // word of its own (9), not ##b (19).
  EXPECT_EQ(ids(tok.encode("a [MASK]b")), (std::vector<int32_t>{2, 8, 4, 9, 3}));

  auto pair = tok.encode_pair("hello", "a b");
  ASSERT_TRUE(pair.has_value());
  // The pair encodes as [CLS] hello [SEP] a b [SEP]; the second text and its closing [SEP] take
  // type 1.
  EXPECT_EQ(pair->ids, (std::vector<int32_t>{2, 5, 3, 8, 9, 3}));
  EXPECT_EQ(pair->type_ids, (std::vector<int32_t>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(pair->attention_mask, (std::vector<int32_t>(6, 1)));

  auto batch = tok.encode_batch(std::vector<std::string>{"hello", "a b c"});
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].ids.size(), 3u);  // no padding set: lengths differ
  EXPECT_EQ((*batch)[1].ids.size(), 5u);
  // Empty batches give empty results rather than errors.
  EXPECT_TRUE(tok.encode_batch(std::vector<std::string>{})->empty());
  EXPECT_TRUE(tok.encode_pair_batch({})->empty());
}

TEST(Tokenizer, LooksUpTokensAndIds) {
  json file = tiny_file();
  // <new> declares id 99, but the test expects it at 20, the next id after the 20-entry
  // vocabulary. hello is already in the vocabulary at 5, so vocab_size grows only to 21.
  file["added_tokens"].push_back({{"id", 99}, {"content", "<new>"}, {"special", true}});
  file["added_tokens"].push_back({{"id", 5}, {"content", "hello"}, {"special", false}});
  auto tok = Tokenizer::from_json(file.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error();
  EXPECT_EQ(tok->token_to_id("[PAD]"), 0);
  EXPECT_EQ(tok->token_to_id("##able"), 15);
  EXPECT_EQ(tok->token_to_id("<new>"), 20);  // the next id after the vocabulary
  EXPECT_EQ(tok->token_to_id("nope"), std::nullopt);
  EXPECT_EQ(tok->id_to_token(20), "<new>");
  EXPECT_EQ(tok->id_to_token(6), "world");
  EXPECT_EQ(tok->id_to_token(99), std::nullopt);
  // Negative ids and unassigned ids both give nullopt.
  EXPECT_EQ(tok->id_to_token(-1), std::nullopt);
  EXPECT_EQ(tok->vocab_size(), 21u);
  // The added token splits x<new>hello into x, which is unknown and gives [UNK] 1, then <new> 20
  // and hello 5.
  EXPECT_EQ(ids(tok->encode("x<new>hello")), (std::vector<int32_t>{2, 1, 20, 5, 3}));
}

TEST(Tokenizer, TruncatesAndPadsAsTheCallerSets) {
  const Tokenizer plain = tiny();
  Truncation t;
  // Five ids less two specials leaves three text ids: right truncation keeps a b c (8 9 10) and
  // drops the second a b c.
  t.max_length = 5;
  auto cut = plain.with_truncation(t);
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(ids(cut->encode("a b c a b c")), (std::vector<int32_t>{2, 8, 9, 10, 3}));
  EXPECT_EQ(plain.truncation(), std::nullopt);  // the original is unchanged

  t.direction = Direction::kLeft;
  // Left truncation of a b c a b c keeps the last three, which have the same ids, so the result
  // matches the right-hand cut. The next case tells the two directions apart.
  EXPECT_EQ(ids(plain.with_truncation(t)->encode("a b c a b c")), (std::vector<int32_t>{2, 8, 9, 10, 3}));
  t.max_length = 4;
  // Four ids leave two for text: left truncation drops the leading c of c a b and keeps a b (8 9).
  EXPECT_EQ(ids(plain.with_truncation(t)->encode("c a b")), (std::vector<int32_t>{2, 8, 9, 3}));

  Padding p;
  // With a fixed length of 8, hello gives three ids followed by five pads, each with id 0, type 1
  // and mask 0.
  p.length = 8;
  p.pad_id = 0;
  p.pad_type_id = 1;
  const Tokenizer padded = plain.with_padding(p);
  auto e = padded.encode("hello");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ids, (std::vector<int32_t>{2, 5, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(e->type_ids, (std::vector<int32_t>{0, 0, 0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(e->attention_mask, (std::vector<int32_t>{1, 1, 1, 0, 0, 0, 0, 0}));
  // Padding never cuts.
  EXPECT_EQ(padded.encode("a b c a b c a b c")->ids.size(), 11u);

  // With no fixed length the batch pads to its longest encoding. That is 5 ids for a b c, rounded
  // up to a multiple of 4, so 8. Left padding puts 5 and 3 pads before the ids.
  p.length.reset();
  p.direction = Direction::kLeft;
  p.pad_to_multiple_of = 4;
  auto batch = plain.with_padding(p).encode_batch(std::vector<std::string>{"a", "a b c"});
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ((*batch)[0].ids, (std::vector<int32_t>{0, 0, 0, 0, 0, 2, 8, 3}));
  EXPECT_EQ((*batch)[1].ids, (std::vector<int32_t>{0, 0, 0, 2, 8, 9, 10, 3}));
  EXPECT_EQ(plain.with_padding(std::nullopt).padding(), std::nullopt);
}

TEST(Tokenizer, MaximumLengthBelowTheSpecialTokensKeepsOnlyThem) {
  // Other tokenizers wrap around here and stop truncating altogether; a limit that leaves no
  // room for text keeps no text.
  Truncation t;
  // A limit of 2 leaves no room for text, so a single text keeps only [CLS] [SEP]. The pair keeps
  // all three of its special tokens even though they exceed the limit.
  t.max_length = 2;
  auto tok = tiny().with_truncation(t);
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(ids(tok->encode("a b c")), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(ids(tok->encode_pair("a b", "c")), (std::vector<int32_t>{2, 3, 3}));
  // Zero behaves like any other limit below the count of special tokens.
  t.max_length = 0;
  EXPECT_EQ(ids(tiny().with_truncation(t)->encode("a b c")), (std::vector<int32_t>{2, 3}));
}

TEST(Tokenizer, RefusesTruncationItCannotHonour) {
  const Tokenizer tok = tiny();
  Truncation t;
  t.max_length = 6;
  t.stride = 4;  // 6 less 2 special tokens leaves 4: the stride must stay below
  auto refused = tok.with_truncation(t);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("stride"), std::string::npos) << refused.error();

  // A pair cut to fewer ids than the stride fails the encoding instead of aborting.
  t.max_length = 9;
  t.stride = 3;
  auto strided = tok.with_truncation(t);
  ASSERT_TRUE(strided.has_value()) << strided.error();
  EXPECT_TRUE(strided->encode("a b c a b c a b").has_value());
  auto pair = strided->encode_pair("a b c a b c", "a b c a b c");
  ASSERT_FALSE(pair.has_value());
  EXPECT_NE(pair.error().find("stride"), std::string::npos) << pair.error();

  t = Truncation{};
  // OnlySecond with six ids leaves four for a single text and three for a pair, and it may cut
  // only the second text.
  t.max_length = 6;
  t.strategy = TruncationStrategy::kOnlySecond;
  auto only_second = tok.with_truncation(t);
  ASSERT_TRUE(only_second.has_value());
  EXPECT_FALSE(only_second->encode("a b c a b c").has_value());  // no second text to cut
  EXPECT_TRUE(only_second->encode("a").has_value());             // nothing to cut
  EXPECT_FALSE(only_second->encode_pair("a b c a b", "c").has_value());  // second too short
  // The first text takes one of the three ids, so the second is cut from a b c a b to a b (8 9).
  EXPECT_EQ(ids(only_second->encode_pair("a", "a b c a b")), (std::vector<int32_t>{2, 8, 3, 8, 9, 3}));
  // A batch fails as a whole on its first failing input.
  EXPECT_FALSE(only_second->encode_batch(std::vector<std::string>{"a", "a b c a b c"}).has_value());
}

TEST(Tokenizer, LoadErrorsNameWhatIsWrong) {
  // Each case damages one part of the tiny file, and message must appear as a substring of the
  // load error.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* message;  // part of the expected error
  };
  const std::vector<Case> cases = {
      {"top level not an object", [](json& f) { f = json::array(); }, "JSON object"},
      {"unknown version", [](json& f) { f["version"] = "2.0"; }, "version"},
      {"no model", [](json& f) { f.erase("model"); }, "\"model\" is missing"},
      {"BPE model", [](json& f) { f["model"]["type"] = "BPE"; }, "unsupported model \"BPE\""},
      {"Unigram model", [](json& f) { f["model"]["type"] = "Unigram"; }, "unsupported model \"Unigram\""},
      {"WordLevel model", [](json& f) { f["model"]["type"] = "WordLevel"; }, "unsupported model \"WordLevel\""},
      {"model without type", [](json& f) { f["model"].erase("type"); }, "model.\"type\" is missing"},
      {"model type not a string", [](json& f) { f["model"]["type"] = 3; }, "model.\"type\" must be a string"},
      {"no vocab", [](json& f) { f["model"].erase("vocab"); }, "model.\"vocab\" is missing"},
      {"vocab an array", [](json& f) { f["model"]["vocab"] = json::array(); }, "model.\"vocab\" must be an object"},
      {"negative id", [](json& f) { f["model"]["vocab"]["x"] = -1; }, "\"x\" must be a non-negative integer"},
      {"fractional id", [](json& f) { f["model"]["vocab"]["x"] = 1.5; }, "\"x\" must be a non-negative integer"},
      {"id too large", [](json& f) { f["model"]["vocab"]["x"] = 4000000000u; }, "too large"},
      {"no unknown token", [](json& f) { f["model"].erase("unk_token"); }, "model.\"unk_token\" is missing"},
      {"unknown token not in vocabulary", [](json& f) { f["model"]["unk_token"] = "<unk>"; }, "\"<unk>\" is not in the vocabulary"},
      {"word limit a string", [](json& f) { f["model"]["max_input_chars_per_word"] = "100"; },
       "max_input_chars_per_word\" must be a non-negative integer"},
      {"no subword prefix", [](json& f) { f["model"].erase("continuing_subword_prefix"); }, "continuing_subword_prefix"},
      {"NFC normalizer", [](json& f) { f["normalizer"] = {{"type", "NFC"}}; }, "unsupported normalizer \"NFC\""},
      {"normalizer sequence", [](json& f) { f["normalizer"] = {{"type", "Sequence"}, {"normalizers", json::array()}}; },
       "unsupported normalizer \"Sequence\""},
      {"normalizer without lowercase", [](json& f) { f["normalizer"].erase("lowercase"); }, "normalizer.\"lowercase\" is missing"},
      {"strip_accents a string", [](json& f) { f["normalizer"]["strip_accents"] = "yes"; }, "strip_accents\" must be a boolean"},
      {"normalizer a string", [](json& f) { f["normalizer"] = "Bert"; }, "normalizer must be an object"},
      {"regex split", [](json& f) { f["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "\\s+"}}}}; },
       "unsupported pre-tokenizer \"Split\""},
      {"byte-level pre-tokenizer", [](json& f) { f["pre_tokenizer"] = {{"type", "ByteLevel"}}; },
       "unsupported pre-tokenizer \"ByteLevel\""},
      {"roberta processing", [](json& f) { f["post_processor"] = {{"type", "RobertaProcessing"}}; },
       "unsupported post-processor \"RobertaProcessing\""},
      {"template with undefined special", [](json& f) { f["post_processor"]["single"][0]["SpecialToken"]["id"] = "[BOS]"; },
       "undefined special token \"[BOS]\""},
      {"single template naming B", [](json& f) { f["post_processor"]["single"][1]["Sequence"]["id"] = "B"; }, "only \"A\""},
      {"template piece of unknown kind", [](json& f) { f["post_processor"]["pair"][0] = {{"Other", {}}}; },
       "unsupported template piece \"Other\""},
      {"template without pair", [](json& f) { f["post_processor"].erase("pair"); }, "\"pair\" is missing"},
      {"special token id a string", [](json& f) { f["post_processor"]["special_tokens"]["[CLS]"]["ids"][0] = "2"; },
       "must be a non-negative integer"},
      {"added tokens an object", [](json& f) { f["added_tokens"] = json::object(); }, "\"added_tokens\" must be an array"},
      {"added token without content", [](json& f) { f["added_tokens"][0].erase("content"); }, "added_tokens[0].\"content\" is missing"},
      {"added token flag a number", [](json& f) { f["added_tokens"][1]["lstrip"] = 1; }, "added_tokens[1].\"lstrip\" must be a boolean"},
      {"truncation strategy unknown",
       [](json& f) { f["truncation"] = {{"max_length", 8}, {"stride", 0}, {"strategy", "Middle"}, {"direction", "Right"}}; },
       "unsupported truncation strategy \"Middle\""},
      {"truncation direction unknown",
       [](json& f) { f["truncation"] = {{"max_length", 8}, {"stride", 0}, {"strategy", "LongestFirst"}, {"direction", "Up"}}; },
       "\"Left\" or \"Right\""},
      {"truncation without max_length",
       [](json& f) { f["truncation"] = {{"stride", 0}, {"strategy", "LongestFirst"}, {"direction", "Right"}}; },
       "truncation.\"max_length\" is missing"},
      {"truncation stride too large",
       [](json& f) { f["truncation"] = {{"max_length", 8}, {"stride", 6}, {"strategy", "LongestFirst"}, {"direction", "Right"}}; },
       "stride"},
      {"padding strategy unknown",
       [](json& f) {
         f["padding"] = {{"strategy", "Longest"}, {"direction", "Right"}, {"pad_id", 0}, {"pad_type_id", 0}, {"pad_token", "[PAD]"}};
       },
       "padding.\"strategy\""},
      {"padding without pad_id",
       [](json& f) { f["padding"] = {{"strategy", "BatchLongest"}, {"direction", "Right"}, {"pad_type_id", 0}, {"pad_token", "[PAD]"}}; },
       "padding.\"pad_id\" is missing"},
  };
  // Each case starts from a fresh copy, so no damage carries over to the next case.
  for (const Case& c : cases) {
    json file = tiny_file();
    c.change(file);
    auto tok = Tokenizer::from_json(file.dump());
    ASSERT_FALSE(tok.has_value()) << c.name << " loaded";
    EXPECT_NE(tok.error().find(c.message), std::string::npos) << c.name << ": " << tok.error();
  }

  // Malformed JSON, and a missing file, fail with a message too.
  for (const std::string& bad : std::vector<std::string>{"", "{", "{\"model\": }", "[1, 2", "nul", "{\"a\": \"\\ud800\"}", std::string(200000, '[')}) {
    // The inputs include empty input, an unpaired surrogate escape and 200000 nested brackets;
    // each must fail with a non-empty message.
    auto tok = Tokenizer::from_json(bad);
    ASSERT_FALSE(tok.has_value());
    EXPECT_FALSE(tok.error().empty());
  }
  auto missing = Tokenizer::from_file("/nonexistent/dir/tokenizer.json");
  ASSERT_FALSE(missing.has_value());
  // The error must name the path that could not be read.
  EXPECT_NE(missing.error().find("/nonexistent/dir/tokenizer.json"), std::string::npos) << missing.error();
}

TEST(Tokenizer, AcceptsWhatItNeedNotRead) {
  json file = tiny_file();
  file["decoder"] = {{"type", "SomethingElse"}};  // never used: this tokenizer does not decode
  file.erase("version");
  file["normalizer"] = nullptr;
  file["pre_tokenizer"] = nullptr;
  file["post_processor"] = nullptr;
  // The file's own fixed padding to 6 applies to every encoding below.
  file["padding"] = {{"strategy", {{"Fixed", 6}}}, {"direction", "Right"}, {"pad_to_multiple_of", nullptr},
                     {"pad_id", 0}, {"pad_type_id", 0}, {"pad_token", "[PAD]"}};
  auto tok = Tokenizer::from_json(file.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error();
  // No normalizer, no pre-tokenizer: the whole text is one word, as it stands.
  EXPECT_EQ(ids(tok->encode("hello")), (std::vector<int32_t>{5, 0, 0, 0, 0, 0}));
  // Without the lowercasing normalizer, Hello is not in the vocabulary and gives [UNK] 1.
  EXPECT_EQ(ids(tok->encode("Hello")), (std::vector<int32_t>{1, 0, 0, 0, 0, 0}));
  auto pair = tok->encode_pair("a", "b");
  ASSERT_TRUE(pair.has_value());
  // No post-processor means no special tokens: a and b take types 0 and 1, and the four pads take
  // pad_type_id 0.
  EXPECT_EQ(pair->type_ids, (std::vector<int32_t>{0, 1, 0, 0, 0, 0}));
}

// Encodes `text` and checks the shape of the result whatever the text is.
void expect_sound(const Tokenizer& tok, std::string_view text) {
  // An ASSERT failure here returns from this helper only, and the calling test goes on.
  auto e = tok.encode(text);
  ASSERT_TRUE(e.has_value()) << e.error();
  ASSERT_EQ(e->ids.size(), e->type_ids.size());
  ASSERT_EQ(e->ids.size(), e->attention_mask.size());
  // Every id must map back to a token, so no out-of-range id gets through.
  for (int32_t id : e->ids) ASSERT_TRUE(tok.id_to_token(id).has_value()) << id;
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  // Bytes are spread over 0 to 255, so most of these strings are not valid UTF-8.
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Prefers the shared bge-small-en-v1.5 file when it is present. A failed load is recorded, and the
// tiny file is used instead.
Tokenizer real_or_tiny() {
  const auto shared = korvane::testing::shared_data_dir();
  const auto path = shared / "models" / "bge-small-en-v1.5" / "tokenizer.json";
  if (!shared.empty() && std::filesystem::exists(path)) {
    auto tok = Tokenizer::from_file(path);
    EXPECT_TRUE(tok.has_value()) << tok.error();
    if (tok) return *tok;
  }
  return tiny();
}

TEST(Tokenizer, SurvivesInvalidAndHugeText) {
  const Tokenizer tok = real_or_tiny();
  // A fixed seed makes every run feed the same texts.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) expect_sound(tok, random_bytes(rng, rng() % 200));
  // Invalid UTF-8 reads as U+FFFD, which the clean-up drops.
  EXPECT_EQ(tok.encode("a\xff\xfe" "b\xc3")->ids, tok.encode("ab")->ids);
  // A std::string built with an explicit length keeps the embedded NUL, which must be dropped just
  // like the invalid bytes.
  EXPECT_EQ(tok.encode(std::string("a\0b", 3))->ids, tok.encode("ab")->ids);

  // Each long input is about 1 MiB: random bytes, mixed words, and runs of one character that form
  // one huge word, a run of punctuation or pure whitespace.
  const std::size_t mb = 1 << 20;
  std::string words;
  while (words.size() < mb) words += "The quick brown fox, naïve café 日本語 emoji 😀! ";
  for (const std::string& text :
       {std::string(), random_bytes(rng, mb), words, std::string(mb, 'x'), std::string(mb, '['), std::string(mb, ' '),
        std::string(mb, '!')}) {
    expect_sound(tok, text);
  }
  std::string marks = "a";
  // One base letter followed by about 1 MiB of alternating two-byte combining marks forms a single
  // enormous word for the accent handling to process.
  for (std::size_t i = 0; i < mb / 2; ++i) marks += (i % 2 ? "\xcc\x81" : "\xcc\xa3");  // U+0301, U+0323
  expect_sound(tok, marks);
  std::string cjk;
  while (cjk.size() < mb) cjk += "日本語中文";
  expect_sound(tok, cjk);

  // A default-constructed Truncation is expected to cut a pair of two 1 MiB texts to exactly 512
  // ids.
  Truncation t;
  auto cut = tok.with_truncation(t);
  ASSERT_TRUE(cut.has_value());
  auto e = cut->encode_pair(words, words);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ids.size(), 512u);
}

// A JSON value of a random type, to put where the file expects something else.
json random_value(std::mt19937& rng) {
  // Draws one of eight kinds of value, mixing wrong types with strings the loader might recognise.
  switch (rng() % 8) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<int>(rng() % 1000) - 500;
    case 3: return 0.5;
    case 4: return "WordPiece";
    case 5: return json::array({1, "x"});
    case 6: return json::object({{"type", "BertNormalizer"}});
    default: return 4294967296u;
  }
}

// Replaces, removes or retypes one randomly chosen member somewhere in `value`.
void mutate(json& value, std::mt19937& rng) {
  json* node = &value;
  // The walk goes at most six levels down, each time through a randomly picked member. It stops
  // early on a one-in-three chance, at a leaf, or at an empty container.
  for (int depth = 0; depth < 6 && (node->is_object() || node->is_array()) && !node->empty(); ++depth) {
    auto it = node->begin();
    std::advance(it, static_cast<long>(rng() % node->size()));
    if (rng() % 3 == 0 || !(it->is_object() || it->is_array()) || it->empty()) {
      if (node->is_object() && rng() % 3 == 0) {
        // Only objects lose members. The iterator is not used after erase because the function
        // returns at once.
        node->erase(it.key());
      } else {
        *it = random_value(rng);
      }
      return;
    }
    // The walk goes on inside the picked container. If the depth limit or an empty container ends
    // the loop, the node reached is replaced whole.
    node = &*it;
  }
  *node = random_value(rng);
}

TEST(Tokenizer, SurvivesCorruptedFiles) {
  std::mt19937 rng(11);
  const std::string good = tiny_file().dump();
  const std::vector<std::string> texts = {"", "Hello, world!", "a [MASK] b", "日本 café", random_bytes(rng, 64)};
  int loaded = 0;
  // A load failure must carry a message. A file that loads must encode every text, pair and batch
  // without crashing; the results themselves are ignored.
  auto exercise = [&](const std::string& file) {
    auto tok = Tokenizer::from_json(file);
    if (!tok) {
      EXPECT_FALSE(tok.error().empty());
      return;
    }
    ++loaded;
    for (const std::string& t : texts) {
      (void)tok->encode(t);
      (void)tok->encode_pair(t, t);
    }
    (void)tok->encode_batch(std::span<const std::string>(texts));
  };
  // Structural damage: members replaced, removed or given the wrong type.
  for (int i = 0; i < 300; ++i) {
    json file = tiny_file();
    // Applies one to three mutations per file.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) mutate(file, rng);
    exercise(file.dump());
  }
  // Byte damage: flipped, cut and inserted bytes.
  for (int i = 0; i < 300; ++i) {
    std::string file = good;
    switch (i % 3) {
      case 0:
        // Case 0 overwrites three random bytes, case 1 keeps a random prefix shorter than the
        // file, and the default inserts one to eight random bytes.
        for (int k = 0; k < 3; ++k) file[rng() % file.size()] = static_cast<char>(rng() & 0xFF);
        break;
      case 1: file.resize(rng() % file.size()); break;
      default: file.insert(rng() % file.size(), random_bytes(rng, 1 + rng() % 8)); break;
    }
    exercise(file);
  }
  // Requires that at least one damaged file still loads, so the encoding paths above are actually
  // exercised.
  EXPECT_GT(loaded, 0);  // some damage leaves a usable file
}

TEST(Tokenizer, OneTokenizerServesManyThreads) {
  const Tokenizer tok = real_or_tiny();
  std::vector<std::string> texts;
  std::mt19937 rng(3);
  for (int i = 0; i < 64; ++i) {
    texts.push_back("Sample " + std::to_string(i) + ": naïve café, 日本語 [MASK] " + random_bytes(rng, 40));
  }
  // The expected results come from one batch call made before any thread starts.
  auto want = tok.encode_batch(std::span<const std::string>(texts));
  ASSERT_TRUE(want.has_value());
  // One counter per thread, so no two threads write the same element.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          // Offsetting by t makes the threads encode different texts at the same moment, while
          // each still covers all 64 texts in each of its 20 rounds.
          auto got = tok.encode(texts[(i + static_cast<std::size_t>(t)) % texts.size()]);
          if (!got || *got != (*want)[(i + static_cast<std::size_t>(t)) % texts.size()]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace korvane::tokenizer
