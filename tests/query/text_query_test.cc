// The text-query compiler: content words, the quoted fallback, and a fuzz run whose every
// expression must be accepted by FTS5 as a plain OR of phrases.
#include "query/text_query.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane::query {
namespace {

using Tokens = std::vector<std::string>;

TEST(ContentTokens, KeepsContentWordsOnceInOrder) {
  struct Case {
    std::string text;
    Tokens expected;
  };
  const std::vector<Case> cases = {
      {"Where is the CPU usage of node-7?", {"cpu", "usage", "node"}},
      {"Apple apple APPLE banana", {"apple", "banana"}},
      {"x1 ab 12 123", {"123"}},
      {"The the THE", {}},
      {"naïve café", {"naïve", "café"}},
      // Spellings the index reads alike (Latin diacritics) are one word; other scripts'
      // letters are not folded.
      {"café CAFE cafè Café", {"café"}},
      {"йод иод", {"йод", "иод"}},
      {"don't", {"don"}},
      {"?!", {}},
      {"e.g. node-7", {"node"}},
      // A single CJK character is three bytes long and stays.
      {"東 京", {"東", "京"}},
      // Full lowercase mapping: U+0130 becomes "i" + U+0307, a combining mark that
      // separates words, so only the rest of the word survives.
      {"\xC4\xB0stanbul", {"stanbul"}},
      // A capital sigma at the end of a word lowercases to the final form.
      {"ΟΔΟΣ ΣΟΣ", {"οδος", "σος"}},
      // Combining marks are not letters here (U+0301 is not Alphabetic).
      {"abc\xCC\x81xyz", {"abc", "xyz"}},
      // Superscript digits (No) and Roman numerals (Nl) are digits.
      {"x\xC2\xB2\xC2\xB3 \xE2\x85\xA0\xE2\x85\xA1", {"x²³", "ⅰⅱ"}},
      // Control characters and ill-formed bytes separate words.
      {"alpha\x01" "beta\xFFgamma", {"alpha", "beta", "gamma"}},
  };
  for (const Case& c : cases) EXPECT_EQ(content_tokens(c.text), c.expected) << c.text;
}

// Thousands of distinct words, each repeated in another case further on: every word once,
// in order of first occurrence.
TEST(ContentTokens, ManyDistinctWordsKeepTheirFirstOccurrenceOrder) {
  std::string text;
  Tokens expected;
  for (int i = 0; i < 5000; ++i) {
    expected.push_back("word" + std::to_string(i));
    text += "Word" + std::to_string(i) + " ";
  }
  for (int i = 4999; i >= 0; i -= 3) text += "WORD" + std::to_string(i) + " the ";
  EXPECT_EQ(content_tokens(text), expected);
}

TEST(CompileTextQuery, QuotesContentWordsOrFallsBackToTheCallersPieces) {
  struct Case {
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Where is the CPU usage of node-7?", R"("cpu" OR "usage" OR "node")"},
      {"The the THE", R"("The")"},
      {"is it", R"("is" OR "it")"},
      {"?!", R"("?!")"},
      {"a\"b", R"("a""b")"},
      {"  a \t\n b\xE3\x80\x80" "c ", R"("a" OR "b" OR "c")"},
      // FTS5 syntax in caller text stays inside phrases.
      {"NEAR(a b) OR c*", R"("near")"},
      {"title:x ^y", R"("title")"},
      {"\" \"\"", R"("""")"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_text_query(c.query), c.expected) << c.query;
}

// FTS5 reads these pieces alike (punctuation separates tokens, case and diacritics are
// folded): each phrase once, in its first spelling. Repeats used to cost FTS5 the square
// of their number for every matching row.
TEST(CompileTextQuery, FallbackPiecesFts5ReadsAlikeCountOnce) {
  struct Case {
    std::string query;
    std::string expected;
  };
  std::string repeated;
  for (int i = 0; i < 32768; ++i) repeated += "a ";
  std::string stop_words;
  for (int i = 0; i < 4000; ++i) stop_words += (i % 2 ? "The " : "tHe of ");
  const std::vector<Case> cases = {
      {repeated, R"("a")"},
      {stop_words, R"("tHe" OR "of")"},
      {"a A a! (a) \xC3\xA1 \xC3\x81 b", R"("a" OR "b")"},
      {"?! !? ... b", R"("?!" OR "b")"},
      {"a.b A-B b.a ab", R"("a.b" OR "b.a" OR "ab")"},
      {"\"a\" a", R"("""a""")"},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_text_query(c.query), c.expected) << c.query.substr(0, 40);
}

// Every expression is phrases separated by " OR ", each phrase quoted with inner quotes
// doubled, and valid UTF-8.
bool well_formed(const std::string& expression) {
  size_t i = 0;
  while (i < expression.size()) {
    if (expression[i] != '"') return false;
    ++i;
    while (true) {
      if (i >= expression.size()) return false;
      if (expression[i] == '"') {
        if (i + 1 < expression.size() && expression[i + 1] == '"') {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
    if (i == expression.size()) return true;
    if (expression.compare(i, 4, " OR ") != 0) return false;
    i += 4;
  }
  return expression.empty();
}

std::string random_query(std::mt19937_64& rng) {
  static const std::vector<std::string> kPieces = {
      "\"", "\"\"", "NEAR(", "NEAR/2", ")", "(", "*", "^", ":", "AND", "OR", "NOT", "body:", "kind:",
      "{body kind}:", "-", "+", "'", "\\", " ", "\t", "\n", "\x01", "\x7f", "\xFF", "\xC3", "\xE2\x80",
      "\xF0\x9F\x98\x80", "Σ", "İ", "東", "the", "and", "apple", "x", "ab", "node-7", "\xEF\xBF\xBF", "%", "*)"};
  std::string query;
  const int mode = static_cast<int>(rng() % 4);
  const size_t length = mode == 3 ? rng() % 64 : rng() % 24;
  for (size_t i = 0; i < length; ++i) {
    if (mode == 0) {
      query.push_back(static_cast<char>(rng() % 256));  // raw bytes, NUL included
    } else {
      query += kPieces[rng() % kPieces.size()];
    }
  }
  return query;
}

class FtsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened.has_value());
    conn = std::move(*opened);
    ASSERT_TRUE(conn.execute_batch(
        "CREATE VIRTUAL TABLE t USING fts5(body, kind UNINDEXED, tokenize = 'porter unicode61 remove_diacritics 2');"
        "INSERT INTO t(body, kind) VALUES ('apple node cpu usage', 'note'), ('NEAR not and or', 'note');"));
  }
  // Runs the expression as a MATCH; the error text when FTS5 refuses it.
  std::optional<std::string> match_error(const std::string& expression) {
    auto stmt = conn.prepare_cached("SELECT count(*) FROM t WHERE t MATCH ?1");
    if (!stmt) return stmt.error().message;
    if (auto bound = stmt->bind_text(1, expression); !bound) return bound.error().message;
    auto row = stmt->step();
    if (!row) return row.error().message;
    return std::nullopt;
  }
  sql::Connection conn;
};

TEST_F(FtsFixture, HundredThousandRandomQueriesCompileToExpressionsFts5Accepts) {
  std::mt19937_64 rng(20261212);
  for (int i = 0; i < 100'000; ++i) {
    std::string query = random_query(rng);
    if (i % 5000 == 0) query = std::string(100 * 1024, 'a' + static_cast<char>(i % 26)) + "\" NEAR(";
    const std::string expression = compile_text_query(query);
    ASSERT_TRUE(well_formed(expression)) << "query #" << i << " gave " << expression;
    // Blank queries are refused before compiling; a NUL never reaches FTS5 (the entry
    // points refuse it), so only those are exempt from the MATCH.
    if (expression.empty() || query.find('\0') != std::string::npos) continue;
    const auto error = match_error(expression);
    ASSERT_FALSE(error.has_value()) << "query #" << i << " expression " << expression << ": " << *error;
  }
}

TEST_F(FtsFixture, OperatorWordsMatchAsPlainWords) {
  // "NOT and OR" are stop words or short, so the fallback quotes them: they match the row
  // holding those words instead of acting as operators.
  auto stmt = conn.prepare("SELECT kind FROM t WHERE t MATCH ?1");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->bind_text(1, compile_text_query("or and")));
  auto row = stmt->step();
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(*row);
}

// Leaving out the pieces and words FTS5 reads like earlier ones never changes which rows match:
// the compiled expression finds the same rows as one phrase per piece.
TEST_F(FtsFixture, LeavingOutSpellingsFts5ReadsAlikeKeepsTheMatchingRows) {
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO t(body, kind) VALUES ('a b', 'ab'), ('\xC3\xA1 x', 'accent'), ('b.a y', 'ba'), "
      "('of the', 'stop'), ('z', 'none'), ('cafe au lait', 'cafe');"));
  auto every_piece = [](const std::string& query) {
    std::string out, piece;
    for (char c : query + " ") {
      if (c != ' ') {
        piece.push_back(c);
      } else if (!piece.empty()) {
        out += (out.empty() ? "\"" : " OR \"") + piece + "\"";
        piece.clear();
      }
    }
    return out;
  };
  auto kinds = [&](const std::string& expression) {
    std::vector<std::string> found;
    auto stmt = conn.prepare("SELECT kind FROM t WHERE t MATCH ?1 ORDER BY rowid");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind_text(1, expression));
    while (true) {
      auto row = stmt->step();
      EXPECT_TRUE(row.has_value());
      if (!row || !*row) break;
      found.push_back(stmt->column_text(0));
    }
    return found;
  };
  for (const std::string query : {"A a! \xC3\x81", "B.A b-a a.b", "OF The the", "?! !? x X", "a b b.a",
                                 "caf\xC3\xA9 CAFE caf\xC3\xA8"}) {
    EXPECT_EQ(kinds(compile_text_query(query)), kinds(every_piece(query))) << query;
    EXPECT_FALSE(kinds(compile_text_query(query)).empty()) << query;
  }
}

}  // namespace
}  // namespace korvane::query
