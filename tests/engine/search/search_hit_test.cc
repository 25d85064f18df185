// Stable ids, search hits and the soft-fallback check.
#include "engine/search/search_hit.h"

#include <gtest/gtest.h>

#include "support/derived_rows_fixture.h"
#include "engine/search/soft_fallback.h"
#include "platform/digest/sha256.h"

namespace korvane {
namespace {

// The expected content id for the body "abc" in the cases below; the hit test reuses it so both
// tests check the same text.
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Each case pins both the derived StableId and its text form. A non-empty logical id is kept byte
// for byte under "l:", even with surrounding spaces. A missing or empty one falls back to the
// body's digest under "h:", even when the body itself is empty.
TEST(StableIdTest, DerivesLogicalOrContentIds) {
  struct Case {
    const char* label;
    std::optional<std::string> logical_id;
    std::string body;
    StableId expected;
    std::string text;
  };
  const Case cases[] = {
      {"logical id kept as is", "doc-1", "{}", {"doc-1", IdSpace::Logical}, "l:doc-1"},
      {"logical id not trimmed", " a ", "x", {" a ", IdSpace::Logical}, "l: a "},
      {"no logical id hashes the body", std::nullopt, "abc", {kAbcDigest, IdSpace::Content},
       std::string("h:") + kAbcDigest},
      {"empty logical id hashes the body", "", "abc", {kAbcDigest, IdSpace::Content}, std::string("h:") + kAbcDigest},
      {"empty body is still a content id", std::nullopt, "", {kEmptyDigest, IdSpace::Content},
       std::string("h:") + kEmptyDigest},
  };
  for (const Case& c : cases) {
    // Tags any failure inside the loop with the case's label, since the loop alone cannot say
    // which row failed.
    SCOPED_TRACE(c.label);
    const StableId id = derive_stable_id(c.logical_id, c.body);
    EXPECT_EQ(id, c.expected);
    EXPECT_EQ(stable_id_text(id), c.text);
  }
}

// A single trailing space changes the content id, so bodies are hashed as raw bytes with no
// trimming. The id is also checked to be 64 lowercase hex digits.
TEST(StableIdTest, ContentIdsFollowEveryByteOfTheBody) {
  const StableId plain = derive_stable_id(std::optional<std::string>(), "{\"a\":1}");
  const StableId trailing = derive_stable_id(std::optional<std::string>(), "{\"a\":1} ");
  EXPECT_NE(plain.value, trailing.value);
  EXPECT_EQ(plain.value.size(), 64u);
  EXPECT_EQ(plain.value.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Bodies past one SHA-256 block and with bytes above 0x7f hash like any digest tool.
  EXPECT_EQ(digest::sha256_hex(std::string(1000, 'a')),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
  // Two bytes, both above 0x7f, that together make up one UTF-8 character.
  EXPECT_EQ(digest::sha256_hex("\xc3\xa9"), "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
}

TEST(SearchHitTest, HitsCarryTheSharedStableIdText) {
  const SearchHit with_id = make_search_hit("doc-1", "note", "body", "src", 7, 0.5, SearchBranch::Text);
  EXPECT_EQ(with_id.id, "doc-1");
  EXPECT_EQ(with_id.id_space, IdSpace::Logical);
  // The hit's text must equal what derive_stable_id gives for the same logical id and body, so
  // every user of the shared text agrees.
  EXPECT_EQ(with_id.stable_id_text(), stable_id_text(derive_stable_id(std::optional<std::string>("doc-1"), "body")));
  // With no logical id, the hit falls back to a content id of its body. A freshly made hit has no
  // ce_score.
  const SearchHit anonymous = make_search_hit(std::nullopt, "note", "abc", std::nullopt, 8, 0.5, SearchBranch::Vector);
  EXPECT_EQ(anonymous.stable_id_text(), std::string("h:") + kAbcDigest);
  EXPECT_FALSE(anonymous.ce_score.has_value());

  const std::pair<SearchBranch, const char*> words[] = {{SearchBranch::Vector, "vector"},
                                                        {SearchBranch::Text, "text"},
                                                        {SearchBranch::TextEdge, "text_edge"},
                                                        {SearchBranch::GraphArm, "graph_arm"}};
  // Pins the word each branch maps to, compared as plain strings.
  for (const auto& [branch, word] : words) EXPECT_EQ(search_branch_word(branch), word);
}

// "note" is enrolled for vectors; "memo" is not.
class SoftFallbackTest : public testing::DerivedRowsTest {
 protected:
  // The base fixture's SetUp runs before the enrolment insert, so the insert goes into the
  // fixture's database.
  void SetUp() override {
    DerivedRowsTest::SetUp();
    exec("INSERT INTO _korvane_vector_kinds(kind, profile, created_at) VALUES('note', 'default', 0)");
  }
  // Adds a searchable row under the given write cursor. An ASSERT inside a void helper ends only
  // the helper, not the calling test.
  void index_row(int64_t cursor, const std::string& kind, const std::string& body) {
    auto done = conn().execute("INSERT INTO search_index(body, kind, write_cursor) VALUES(?1, ?2, ?3)", body, kind,
                               cursor);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  // Records a cursor as terminal in the named state, which takes it out of the pending rows the
  // fallback check looks for.
  void mark_terminal(int64_t cursor, const char* state) {
    auto done = conn().execute("INSERT INTO _korvane_projection_terminal(write_cursor, state) VALUES(?1, ?2)", cursor,
                               std::string(state));
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
};

// Cursor 1 is a memo, which is not enrolled, so no fallback is reported. Cursor 2 is a pending
// note matching "apple", so a Vector fallback is reported until it is marked failed. Cursor 3 then
// brings the fallback back until it is marked up_to_date. Both terminal states clear it.
TEST_F(SoftFallbackTest, ReportsOnlyPendingRowsOfVectorKinds) {
  index_row(1, "memo", "apple pie");
  EXPECT_FALSE(check_soft_fallback(conn(), "\"apple\"")) << "kind not enrolled for vectors";

  index_row(2, "note", "apple tart");
  ASSERT_TRUE(check_soft_fallback(conn(), "\"apple\""));
  EXPECT_EQ(check_soft_fallback(conn(), "\"apple\"")->branch, SearchBranch::Vector);
  EXPECT_FALSE(check_soft_fallback(conn(), "\"pear\"")) << "no row matches";

  mark_terminal(2, "failed");
  EXPECT_FALSE(check_soft_fallback(conn(), "\"apple\"")) << "a failed embedding is terminal";
  index_row(3, "note", "apple crumble");
  EXPECT_TRUE(check_soft_fallback(conn(), "\"apple\""));
  mark_terminal(3, "up_to_date");
  EXPECT_FALSE(check_soft_fallback(conn(), "\"apple\""));
}

// An unterminated quoted phrase and a dropped kinds table both give an empty answer rather than a
// fallback.
TEST_F(SoftFallbackTest, ErrorsMeanNoFallback) {
  index_row(2, "note", "apple tart");
  EXPECT_FALSE(check_soft_fallback(conn(), "\"apple")) << "malformed match expression";
  exec("DROP TABLE _korvane_vector_kinds");
  EXPECT_FALSE(check_soft_fallback(conn(), "\"apple\"")) << "missing table";
}

}  // namespace
}  // namespace korvane
