/*
 * Checks that sql_tokens lowercases ASCII words, keeps quoted and bracketed tokens whole, and
 * drops blanks and comments. It also checks that parenthesized_items splits the first
 * parenthesized list into token ranges, and that sql_excerpt returns the source text a token range
 * covers.
 */
#include "platform/sqlite/sql_tokens.h"

#include <gtest/gtest.h>

namespace korvane::sql {
namespace {

// Keeps only each token's text, so a case compares with a plain list of strings.
std::vector<std::string> texts(std::string_view sql) {
  std::vector<std::string> out;
  for (const SqlToken& token : sql_tokens(sql)) out.push_back(token.text);
  return out;
}

TEST(SqlTokens, WordsFoldTheirCaseQuotedTokensKeepItAndBlanksAndCommentsFallAway) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"CREATE  TABLE T(a\tTEXT)", {"create", "table", "t", "(", "a", "text", ")"}},
      {"x -- a comment\n/* another */ y", {"x", "y"}},
      {"'It''s' \"A\"\"b\" `c` [d e]", {"'It''s'", "\"A\"\"b\"", "`c`", "[d e]"}},
      {"float[384] a<=1.5", {"float", "[384]", "a", "<", "=", "1", ".", "5"}},
      {"'open to the end", {"'open to the end"}},
      {"a /* open to the end", {"a"}},
      {"café ÉTÉ", {"café", "ÉtÉ"}},  // ASCII letters alone fold
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(texts(sql), expected) << sql;
  // Equal even though the tokens sit at other offsets, so token equality ignores position in the
  // text.
  EXPECT_EQ(sql_tokens("create table t(a)"), sql_tokens("CREATE\nTABLE  T ( A )"));
  EXPECT_NE(sql_tokens("a COLLATE nocase"), sql_tokens("a"));
}

TEST(SqlTokens, ItemsOfTheFirstListAndExcerptsAsTheTextReads) {
  const std::string sql = "CREATE TABLE t(a INTEGER,\n  b DECIMAL(10, 2), PRIMARY KEY(a, b)) WITHOUT ROWID";
  const auto tokens = sql_tokens(sql);
  auto items = parenthesized_items(tokens);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  // The excerpt starts at the item's first token, leaving out the newline and indent before it,
  // but keeps the text inside as written.
  EXPECT_EQ(sql_excerpt(sql, tokens, (*items)[1].begin, (*items)[1].end), "b DECIMAL(10, 2)");
  // An item's end is exclusive: the last item ends on the list's closing parenthesis.
  EXPECT_EQ(tokens[items->back().end].text, ")");
  EXPECT_EQ(sql_excerpt(sql, tokens, items->back().end + 1, tokens.size()), "WITHOUT ROWID");
  // An empty token range gives an empty excerpt.
  EXPECT_EQ(sql_excerpt(sql, tokens, 2, 2), "");
  // An unclosed list, or no list at all, gives nullopt rather than partial items.
  EXPECT_FALSE(parenthesized_items(sql_tokens("CREATE TABLE t(a, (b)")).has_value());
  EXPECT_FALSE(parenthesized_items(sql_tokens("CREATE TABLE t")).has_value());
}

}  // namespace
}  // namespace korvane::sql
