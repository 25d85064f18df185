// The text a JSON document holds: every escape of its strings decoded, everything else as
// written; a text that is not one JSON value is left alone.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <sqlite3.h>

#include "platform/sqlite/connection.h"
#include "platform/text/json_unescape.h"

namespace korvane::text {
namespace {

// One row of the decode table: `name` labels a failure, `json` is the input, and `want` is the
// exact optional that `json_unescaped` must return.
struct Case {
  const char* name;
  std::string json;
  std::optional<std::string> want;  // nothing: the caller keeps the text as it is
};

// The table has four groups. Each escape kind decodes in place, and whitespace, numbers and
// literals outside strings stay as written. Text UTF-8 cannot hold, and NUL, becomes U+FFFD. A
// document without a backslash gives nothing. Anything that is not exactly one JSON value also
// gives nothing.
TEST(JsonUnescape, DecodesEveryEscapeAndKeepsTheRest) {
  // Inputs are raw strings, so their backslashes are JSON escapes. Expected values are ordinary
  // C++ literals, so their escapes are C++ ones. In the "escaped backslash before n" row, JSON
  // `\\n` decodes to a backslash followed by `n`, not a line break.
  const Case cases[] = {
      {"line breaks and a tab", R"({"text": "first\nsecond\r\n\tthird"})", "{\"text\": \"first\nsecond\r\n\tthird\"}"},
      {"quote, backslash, solidus", R"(["say \"hi\"", "C:\\dir", "a\/b"])", "[\"say \"hi\"\", \"C:\\dir\", \"a/b\"]"},
      {"backspace and form feed", R"("a\bb\fc")", "\"a\bb\fc\""},
      {"non-ASCII", R"({"text": "M\u00fcller K\u00E4se \u041c\u043e\u0441\u043a\u0432\u0430"})",
       "{\"text\": \"M\u00fcller K\u00e4se \u041c\u043e\u0441\u043a\u0432\u0430\"}"},
      {"a surrogate pair", R"(["\ud83d\ude00!"])", "[\"\U0001F600!\"]"},
      {"keys too", R"({"t\u00e9l\u00e9phone": 1})", "{\"t\u00e9l\u00e9phone\": 1}"},
      {"an escaped backslash before n", R"(["a\\nb"])", "[\"a\\nb\"]"},
      {"nested, with numbers and literals", R"( {"a": [1, -2.5e+3, true, false, null, {"b": "x\ty"}]} )",
       " {\"a\": [1, -2.5e+3, true, false, null, {\"b\": \"x\ty\"}]} "},
      // What cannot stand as UTF-8 text, and NUL, decode to U+FFFD.
      {"a lone high surrogate", R"(["\ud83dx"])", "[\"\uFFFDx\"]"},
      {"a high surrogate before another escape", R"(["\ud83d\u0041"])", "[\"\uFFFDA\"]"},
      {"a high surrogate ending the string", R"(["\ud83d"])", "[\"\uFFFD\"]"},
      {"a lone low surrogate", R"(["\ude00\ud83d\ude00"])", "[\"\uFFFD\U0001F600\"]"},
      {"NUL", R"(["a\u0000b"])", "[\"a\uFFFDb\"]"},
      // No escape: nothing to decode, whether JSON or not.
      {"JSON without escapes", R"({"text": "plain"})", std::nullopt},
      {"plain text", "first line\nsecond line", std::nullopt},
      // Not one JSON value: left as written.
      {"text with a backslash", R"(C:\new\table)", std::nullopt},
      {"text after the value", R"({"a": "\n"} and more)", std::nullopt},
      {"two values", R"("\n" "\n")", std::nullopt},
      {"an unknown escape", R"(["\x41"])", std::nullopt},
      {"a short unicode escape", R"(["\u12"])", std::nullopt},
      {"a bad hex digit", R"(["\u12g4"])", std::nullopt},
      {"an unterminated string", R"(["abc\n)", std::nullopt},
      {"a backslash at the end", "[\"abc\\", std::nullopt},
      {"a raw line break in a string", "[\"a\nb\\n\"]", std::nullopt},
      {"a trailing comma", R"(["\n",])", std::nullopt},
      {"a missing colon", R"({"a" "\n"})", std::nullopt},
      {"a key that is not a string", R"({a: "\n"})", std::nullopt},
      {"single quotes", R"(['\n'])", std::nullopt},
      {"a leading zero", R"([01, "\n"])", std::nullopt},
      {"a bare fraction", R"([.5, "\n"])", std::nullopt},
      {"an unclosed array", R"(["\n")", std::nullopt},
      {"a mismatched bracket", R"(["\n"})", std::nullopt},
  };
  // Comparing whole optionals checks presence as well as value, so a decode that should have
  // returned nothing also fails here.
  for (const Case& c : cases) EXPECT_EQ(json_unescaped(c.json), c.want) << c.name;
}

// The first call is checked by content. The second is checked by address: for text with no escape,
// the view must point at the caller's own bytes rather than a copy.
TEST(JsonUnescape, TheViewIsTheDecodedTextOrTheDocument) {
  std::optional<std::string> storage;
  EXPECT_EQ(json_text_of(R"(["a\nb"])", storage), "[\"a\nb\"]");
  const std::string plain = "no escapes";
  EXPECT_EQ(json_text_of(plain, storage).data(), plain.data());
}

// The limit is SQLite's: what json_valid() takes, and nothing deeper.
TEST(JsonUnescape, NestingDeeperThanTheLimitIsNotJson) {
  // `nested(d)` is `d` opening brackets, a string holding the escape `\n`, and `d` closing
  // brackets. For example, `nested(2)` is `[["\n"]]`.
  auto nested = [](unsigned depth) {
    return std::string(depth, '[') + "\"\\n\"" + std::string(depth, ']');
  };
  // The in-memory database is used only to ask `json_valid()` where its nesting limit lies.
  auto conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn.has_value());
  // `value_or(-1)` makes a failed query fail both expectations, since -1 is neither 1 nor 0.
  EXPECT_EQ(conn->query_int64("SELECT json_valid(?1)", nested(kJsonMaxDepth))->value_or(-1), 1);
  EXPECT_EQ(conn->query_int64("SELECT json_valid(?1)", nested(kJsonMaxDepth + 1))->value_or(-1), 0);
  // At exactly the limit the unit still decodes. One level deeper it returns nothing, just as
  // `json_valid()` reports 0.
  EXPECT_EQ(json_unescaped(nested(kJsonMaxDepth)), std::string(kJsonMaxDepth, '[') + "\"\n\"" +
                                                       std::string(kJsonMaxDepth, ']'));
  EXPECT_EQ(json_unescaped(nested(kJsonMaxDepth + 1)), std::nullopt);
  // Far deeper than a call stack would hold.
  EXPECT_EQ(json_unescaped(nested(1'000'000)), std::nullopt);
}

// Random documents, built with the text each should decode to, then often damaged by one
// edit: the unit calls JSON what SQLite's json_valid() does, and a valid document decodes
// to the text it was built with.
class DocumentMaker {
 public:
  // A fixed seed reproduces the same document and the same damage, so a failing seed printed by
  // the test can be replayed.
  explicit DocumentMaker(uint32_t seed) : rng_(seed) {}

  // `value` appends one JSON value to `json` and its decoded form to `text`. Strings come from two
  // of the cases, so they are chosen twice as often. Past depth 3, `pick(4)` only yields 0 to 3,
  // so no more containers are opened and nesting stays shallow.
  void value(int depth) {
    switch (pick(depth > 3 ? 4 : 6)) {
      case 0: string(); break;
      case 1: add(pick_of({"0", "-1", "12.5", "3e7", "-0.25E-2", "1e+2"})); break;
      case 2: add(pick_of({"true", "false", "null"})); break;
      case 3: string(); break;
      case 4: container(depth, '[', ']', false); break;
      default: container(depth, '{', '}', true); break;
    }
  }

  // `json` and `text` grow in step. After `value(0)`, `text` is exactly what `json` should decode
  // to.
  std::string json, text;

  // `damage` makes one edit at a random position: a deletion, an insertion or a replacement. The
  // bytes are chosen to break or create structure, quotes, escapes, hex digits and a raw control
  // byte.
  std::string damage(std::string doc) {
    static const std::string kBytes = "\\\"{}[],:u0dDn \x01";
    const size_t at = pick(static_cast<uint32_t>(doc.size()));
    switch (pick(3)) {
      case 0: doc.erase(at, 1); break;
      case 1: doc.insert(at, 1, kBytes[pick(static_cast<uint32_t>(kBytes.size()))]); break;
      default: doc[at] = kBytes[pick(static_cast<uint32_t>(kBytes.size()))]; break;
    }
    return doc;
  }

 private:
  // Returns a uniform value in [0, n-1]. For n == 0 it returns 0 without building a distribution
  // whose upper bound would wrap.
  uint32_t pick(uint32_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  std::string pick_of(std::initializer_list<const char*> options) {
    return *(options.begin() + pick(static_cast<uint32_t>(options.size())));
  }
  // Used for pieces that decode to themselves: numbers, literals, punctuation and whitespace.
  void add(const std::string& both) { add(both, both); }
  void add(const std::string& raw, const std::string& decoded) {
    json += raw;
    text += decoded;
  }
  // Adds whitespace one time in three. It is copied unchanged into `text`, because whitespace
  // outside strings is kept as written.
  void white_space() {
    if (pick(3) == 0) add(pick_of({" ", "\n", "\t ", "\r\n"}));
  }

  void string() {
    struct Piece {
      const char* raw;
      const char* decoded;
    };
    static const Piece kPieces[] = {
        {"word", "word"},      {" ", " "},          {"\\n", "\n"},         {"\\t", "\t"},
        {"\\r", "\r"},         {"\\b", "\b"},       {"\\f", "\f"},         {"\\\"", "\""},
        {"\\\\", "\\"},        {"\\/", "/"},        {"\\u00fc", "\u00fc"}, {"\\u4E2D", "\u4e2d"},
        {"\\ud83d\\ude00", "\U0001F600"},           {"\\udc00", "\uFFFD"}, {"\\ud800", "\uFFFD"},
        {"\\u0000", "\uFFFD"}, {"\xc3\xa9", "\xc3\xa9"},                   {"/", "/"},
    };
    add("\"");
    for (uint32_t n = pick(5); n > 0; --n) {
      const Piece& piece = kPieces[pick(static_cast<uint32_t>(std::size(kPieces)))];
      // A high surrogate followed by a low one's escape would pair with it.
      if (json.size() >= 6 && json.compare(json.size() - 6, 6, "\\ud800") == 0 && piece.raw[0] == '\\' &&
          piece.raw[1] == 'u' && (piece.raw[2] == 'd' || piece.raw[2] == 'D') && piece.raw[3] >= 'c') {
        continue;
      }
      add(piece.raw, piece.decoded);
    }
    add("\"");
  }

  // Objects take a key from `string()`, so escaped keys are generated too. A container may hold 0
  // to 3 members.
  void container(int depth, char open, char close, bool object) {
    add(std::string(1, open));
    white_space();
    for (uint32_t n = pick(4), i = 0; i < n; ++i) {
      if (i > 0) {
        add(",");
        white_space();
      }
      if (object) {
        string();
        white_space();
        add(":");
        white_space();
      }
      value(depth + 1);
      white_space();
    }
    add(std::string(1, close));
  }

  std::mt19937 rng_;
};

// Odd seeds check that the document is valid and decodes to `text`. Even seeds are damaged once
// and check only agreement with SQLite.
TEST(JsonUnescape, AgreesWithSqliteOnWhatIsJsonAndDecodesWhatWasBuilt) {
  auto conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn.has_value());
  // A single prepared statement is reset and rebound for each of the 4000 documents.
  auto stmt = conn->prepare("SELECT json_valid(?1)");
  ASSERT_TRUE(stmt.has_value());
  for (uint32_t seed = 1; seed <= 4000; ++seed) {
    DocumentMaker maker(seed);
    maker.value(0);
    const bool damaged = seed % 2 == 0;
    const std::string doc = damaged ? maker.damage(maker.json) : maker.json;
    ASSERT_TRUE(stmt->reset().has_value() && stmt->bind_text(1, doc).has_value());
    ASSERT_TRUE(stmt->step().value_or(false));
    const bool valid = stmt->column_int64(0) == 1;
    const auto decoded = json_unescaped(doc);
    const bool has_escape = doc.find('\\') != std::string::npos;
    // A decode must be present exactly when SQLite accepts the document and it holds a backslash.
    // A damaged document can still be valid, for example when a byte inside "word" is replaced.
    ASSERT_EQ(decoded.has_value(), valid && has_escape) << "seed " << seed << ": " << doc;
    // An escape-free document gives nothing. Its `text` then equals `json` because every such
    // piece was added with identical raw and decoded forms, so `value_or(doc)` compares correctly.
    if (!damaged) {
      ASSERT_TRUE(valid) << doc;
      EXPECT_EQ(decoded.value_or(doc), maker.text) << "seed " << seed << ": " << doc;
    }
  }
}

}  // namespace
}  // namespace korvane::text
