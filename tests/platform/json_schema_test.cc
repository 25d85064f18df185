// Our JSON Schema validator beyond the test suite: hostile input (long strings, catastrophic
// patterns, deep nesting, invalid UTF-8, huge numbers), references, draft differences,
// malformed schemas, error reports and concurrent use.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_schema/json_schema.h"

namespace korvane::json_schema {
namespace {

using nlohmann::json;

// Parses the schema text and compiles it. A compile failure is recorded as a test failure with the
// described error, then the whole test process aborts, because there is no CompiledSchema to
// return. On success the schema is moved out of the expected value.
CompiledSchema compiled(std::string_view schema_text) {
  auto schema = compile(json::parse(schema_text));
  EXPECT_TRUE(schema.has_value()) << schema_text << ": " << (schema ? "" : describe(schema.error()));
  if (!schema) std::abort();
  return std::move(*schema);
}

// Builds the text flatly, with no recursion: depth 3 gives "[[[]]]", an array nested three levels
// deep. The deep tests use this because building a json value that deep by hand would recurse.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every message must survive a strict dump (the Python layer and logs need UTF-8).
void expect_printable(const std::vector<ValidationError>& errors) {
  // Wraps each described error in a json string and dumps it. nlohmann's dump throws on invalid
  // UTF-8 by default, so no exception means every message is valid UTF-8.
  for (const ValidationError& e : errors) {
    EXPECT_NO_THROW((void)json(describe(e)).dump());
  }
}

// Returns an empty string when the instance is valid or no error was reported. Callers search the
// result with find, so an empty result yields npos and their EXPECT_NE fails.
std::string first_message(const CompiledSchema& schema, const json& instance) {
  const auto verdict = schema.validate(instance);
  if (verdict || verdict.error().empty()) return {};
  return verdict.error().front().message;
}

// The 100,000-character subject checks that a simple anchored class finishes within the search
// limits rather than hitting them.
TEST(JsonSchemaRegex, LongStringAgainstAnchoredClassIsValidAndDoesNotCrash) {
  const CompiledSchema schema = compiled(R"({"pattern": "^[a-z]+$"})");
  const std::string long_text(100'000, 'q');
  EXPECT_TRUE(schema.is_valid(json(long_text)));
  EXPECT_TRUE(schema.validate(json(long_text)).has_value());
  // One wrong character at the very end is a plain mismatch, not a limit.
  const std::string spoiled = long_text + "Q";
  // The appended uppercase Q is outside [a-z]. The $ anchor then fails once, at the end, which is
  // an ordinary mismatch.
  EXPECT_FALSE(schema.is_valid(json(spoiled)));
  EXPECT_NE(first_message(schema, json(spoiled)).find("does not match"), std::string::npos);
}

TEST(JsonSchemaRegex, CatastrophicBacktrackingEndsWithAnErrorEvenUnderNot) {
  // The trailing "b" makes ^(a+)+$ fail only after trying the many ways of splitting the 64 a's
  // among the groups, so the backtracking limit is reached.
  const std::string evil = std::string(64, 'a') + "b";
  // The same limit is checked in four places. Under "not", a limit error must not be negated into
  // a success. Under "anyOf", the number branch also fails on a string, so nothing rescues it.
  // Under "patternProperties", the pattern is matched against a property name.
  for (const char* text : {R"({"pattern": "^(a+)+$"})", R"({"not": {"pattern": "^(a+)+$"}})",
                           R"({"anyOf": [{"pattern": "^(a|aa)+$"}, {"type": "number"}]})",
                           R"({"patternProperties": {"^(a+)+$": {}}})"}) {
    SCOPED_TRACE(text);
    const CompiledSchema schema = compiled(text);
    // For the patternProperties schema the long text becomes a key of an object; every other
    // schema gets it as a string instance.
    const json instance = std::string_view(text).find("patternProperties") != std::string_view::npos
                              ? json::object({{evil, 1}})
                              : json(evil);
    EXPECT_FALSE(schema.is_valid(instance));
    EXPECT_NE(first_message(schema, instance).find("backtracking limit"), std::string::npos)
        << first_message(schema, instance);
  }
}

TEST(JsonSchemaRefs, ReferencesToOtherDocumentsAreRefusedAtCompile) {
  for (const char* ref : {"http://example.com/schema.json", "https://example.com/s#/definitions/a", "other.json",
                          "other.json#/definitions/a", "file:///etc/passwd", "//host/path", "urn:example:thing"}) {
    SCOPED_TRACE(ref);
    // The reference sits at /properties/a, so the error must point at that $ref keyword itself,
    // not at the root.
    const auto schema = compile(json{{"properties", {{"a", {{"$ref", ref}}}}}});
    ASSERT_FALSE(schema.has_value());
    EXPECT_EQ(schema.error().schema_location, "/properties/a/$ref");
    EXPECT_NE(schema.error().message.find("another document"), std::string::npos) << describe(schema.error());
  }
  // Also inside "definitions" nobody uses: refused before any validation could fetch it.
  EXPECT_FALSE(compile(json::parse(R"({"definitions": {"x": {"$ref": "http://example.com/x"}}})")).has_value());
}

TEST(JsonSchemaRefs, LocalReferencesResolveWithinTheDocument) {
  struct Case {
    const char* schema;
    const char* valid;
    const char* invalid;
  };
  // Each case gives one instance the resolved subschema accepts and one it rejects, so a reference
  // that silently resolved to an empty schema would fail the second check.
  const Case cases[] = {
      // JSON pointers with ~0, ~1 and %-escapes.
      {R"({"definitions": {"a/b": {"type": "integer"}}, "properties": {"x": {"$ref": "#/definitions/a~1b"}}})",
       R"({"x": 1})", R"({"x": "1"})"},
      {R"({"definitions": {"c~d": {"type": "integer"}}, "properties": {"x": {"$ref": "#/definitions/c~0d"}}})",
       R"({"x": 1})", R"({"x": "1"})"},
      {R"({"definitions": {"sp ace": {"type": "integer"}}, "properties": {"x": {"$ref": "#/definitions/sp%20ace"}}})",
       R"({"x": 1})", R"({"x": "1"})"},
      // Array indexes.
      {R"({"items": [{"type": "string"}], "properties": {"x": {"$ref": "#/items/0"}}})", R"({"x": "s"})",
       R"({"x": 1})"},
      // Plain-name fragment (draft 7) and a URI that names a subschema of this document.
      {R"({"definitions": {"n": {"$id": "#num", "type": "number"}}, "items": {"$ref": "#num"}})", "[1, 2.5]",
       R"([1, "x"])"},
      {R"({"$id": "http://example.com/root.json", "definitions": {"s": {"$id": "str.json", "type": "string"}},
          "properties": {"x": {"$ref": "str.json"}, "y": {"$ref": "http://example.com/str.json"}}})",
       R"({"x": "a", "y": "b"})", R"({"x": "a", "y": 2})"},
      // Draft 4 names subschemas with "id".
      {R"({"$schema": "http://json-schema.org/draft-04/schema#",
          "definitions": {"n": {"id": "#num", "type": "number"}}, "items": {"$ref": "#num"}})",
       "[1]", R"(["x"])"},
      // A recursive tree validates lazily, as deep as the data goes.
      {R"({"type": "object", "properties": {"children": {"type": "array", "items": {"$ref": "#"}}},
          "required": ["children"]})",
       R"({"children": [{"children": []}, {"children": [{"children": []}]}]})",
       R"({"children": [{"children": [{}]}]})"},
  };
  // Both directions are checked per case: a valid instance must pass and an invalid one must fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const CompiledSchema schema = compiled(c.schema);
    EXPECT_TRUE(schema.is_valid(json::parse(c.valid)));
    EXPECT_FALSE(schema.is_valid(json::parse(c.invalid)));
  }
}

TEST(JsonSchemaRefs, UnresolvableAndCircularReferencesFailToCompile) {
  struct Case {
    const char* schema;
    const char* message;
  };
  // "#" alone names the root, which is itself only a $ref, so it applies to the same value
  // forever: a cycle. "~2" is malformed because "~" may only be followed by 0 or 1. The last case
  // gives two subschemas the same "#x" id.
  const Case cases[] = {
      {R"({"$ref": "#/definitions/missing"})", "points to nothing"},
      {R"({"$ref": "#nowhere"})", "names no subschema"},
      {R"({"$ref": "#/definitions/bad~2"})", "malformed JSON pointer"},
      {R"({"$ref": "#"})", "cycle"},
      {R"({"definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"$ref": "#/definitions/a"}}})", "cycle"},
      {R"({"$schema": "http://json-schema.org/draft-06/schema#", "definitions": {"a": {"$id": "#x"}, "b": {"$id": "#x"}}})",
       "duplicate"},
  };
  // Every case must fail at compile, with a message containing the expected phrase.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const auto schema = compile(json::parse(c.schema));
    ASSERT_FALSE(schema.has_value());
    EXPECT_NE(schema.error().message.find(c.message), std::string::npos) << describe(schema.error());
  }
}

TEST(JsonSchemaDepth, DeepSchemasAreRefusedAndDeepInstancesReportAnError) {
  // A schema nested 100,000 levels deep.
  std::string deep_schema;
  // Each step adds one {"items": level, so the schema is 100,000 levels deep before the closing
  // braces are appended.
  for (int i = 0; i < 100'000; ++i) deep_schema += R"({"items":)";
  deep_schema += "{}" + std::string(100'000, '}');
  const auto refused = compile(json::parse(deep_schema));
  ASSERT_FALSE(refused.has_value());
  // The compiler must refuse this depth with a message, rather than recursing once per level.
  EXPECT_NE(refused.error().message.find("nested deeper"), std::string::npos);

  // 100,000 nested arrays, parsed directly from text.
  const json deep_instance = json::parse(nested_arrays(100'000));
  // Keywords that do not descend leave the depth alone.
  EXPECT_TRUE(compiled(R"({"type": "array"})").is_valid(deep_instance));
  // Equality and hashing walk without recursion (values are parsed, never copied: copying a
  // json value recurses).
  const json twins = json::parse("[" + nested_arrays(100'000) + "," + nested_arrays(100'000) + "]");
  // Both elements are equal 100,000-level arrays, so uniqueItems fails. Reaching that answer needs
  // a full equality walk of both elements.
  EXPECT_FALSE(compiled(R"({"uniqueItems": true})").is_valid(twins));
  // The nested enum member [[]] must compare equal to the instance's second item, so the array is
  // valid.
  EXPECT_TRUE(compiled(R"({"items": {"enum": [1, [[]]]}})").is_valid(json::parse("[1, [[]]]")));
  // A recursive schema descends with the instance until the limit, then reports it.
  for (const char* text : {R"({"items": {"$ref": "#"}})", R"({"not": {"items": {"$ref": "#"}}})",
                           R"({"allOf": [{"$ref": "#"}]})"}) {
    SCOPED_TRACE(text);
    const CompiledSchema schema = compiled(text);
    EXPECT_FALSE(schema.is_valid(deep_instance));
    EXPECT_NE(first_message(schema, deep_instance).find("nested deeper"), std::string::npos);
  }
  // Below the limit is fine; here every level of the instance takes two applications
  // ("items", then "$ref").
  const CompiledSchema recursive = compiled(R"({"items": {"$ref": "#"}})");
  EXPECT_TRUE(recursive.is_valid(json::parse(nested_arrays(kMaxEvaluationDepth / 2))));
  EXPECT_FALSE(recursive.is_valid(json::parse(nested_arrays(kMaxEvaluationDepth / 2 + 1))));
}

// Runs `work` on a thread with a stack of `stack_bytes` (a crash there ends the test).
void on_small_stack(size_t stack_bytes, const std::function<void()>& work) {
  // The attributes carry the requested stack size. pthread_attr_setstacksize rejects sizes below
  // the platform minimum, which the ASSERT would report.
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
  pthread_t thread;
  // A lambda with no captures converts to the plain function pointer pthread_create needs. The
  // std::function itself travels through the void* argument.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // pthread_create takes a non-const void*, hence the const_cast. The lambda only reads the
  // function through a const pointer.
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)), 0);
  // Joining waits until work has finished, so anything it wrote through captured references is
  // complete when this function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// {"not": {"not": ... {}}} with `levels` "not"s.
std::string nested_nots(size_t levels) {
  // With levels = 2 this gives {"not":{"not":{}}}. An even count accepts everything, an odd count
  // rejects everything.
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += R"({"not":)";
  return text + "{}" + std::string(levels, '}');
}

// {"$ref": "#/definitions/r0", "definitions": {"r0": {"$ref": "#/definitions/r1"}, ..., "rN": leaf}}.
json reference_chain(size_t links, const json& leaf) {
  // With links = 2 this gives a root "$ref" to r0, r0 referring to r1, r1 referring to r2, and r2
  // as the leaf. That is four schemas applied to the same value, which is the links + 2 count the
  // refusal message below quotes.
  json schema = {{"$ref", "#/definitions/r0"}};
  json definitions = json::object();
  for (size_t i = 0; i < links; ++i) {
    definitions["r" + std::to_string(i)] = {{"$ref", "#/definitions/r" + std::to_string(i + 1)}};
  }
  definitions["r" + std::to_string(links)] = leaf;
  schema["definitions"] = std::move(definitions);
  return schema;
}

// The deepest schemas allowed compile and validate on a 512 KiB thread stack (what
// threading.stack_size() allows, and the default of some platforms' threads): neither the
// compiler nor the evaluator recurses once per level of the schema, of the instance or of a
// chain of references.
TEST(JsonSchemaDepth, DeepestSchemasCompileAndValidateOnASmallThreadStack) {
  // Stays just inside the evaluation depth limit. The EXPECT at the end relies on
  // kMaxEvaluationDepth - 2 being even, so the result is "valid".
  const std::string deepest_nots = nested_nots(kMaxEvaluationDepth - 2);
  // Each array level passes through "anyOf", "items", "allOf" and "$ref", so the 10,000-level
  // instance runs into the depth limit long before its bottom.
  const json recursive = json::parse(
      R"({"anyOf": [{"items": {"allOf": [{"$ref": "#"}]}}], "additionalProperties": {"$ref": "#"}})");
  // kMaxEvaluationDepth - 2 links make a chain of exactly kMaxEvaluationDepth schemas by the links
  // + 2 count: the longest one allowed.
  const json longest_chain = reference_chain(kMaxEvaluationDepth - 2, json::parse(R"({"type": "integer"})"));
  const json deep_instance = json::parse(nested_arrays(10'000));
  // A compile failure records its description instead of "valid" or "invalid", so a mismatch in
  // the final EXPECT_EQ shows the reason.
  std::vector<std::string> outcomes;
  // All compiling and validating happens on the 512 KiB stack. The schema texts and the instance
  // were parsed beforehand on the test's own thread.
  on_small_stack(512 * 1024, [&] {
    const auto nots = compile(json::parse(deepest_nots));
    // 1 must be valid: the even number of "not"s cancels out.
    outcomes.push_back(nots ? (nots->is_valid(json(1)) ? "valid" : "invalid") : describe(nots.error()));
    const auto chain = compile(longest_chain);
    // The chain ends in an integer type, so 1 passes and "x" fails. Only both results together
    // count as "valid".
    outcomes.push_back(chain ? (chain->is_valid(json(1)) && !chain->is_valid(json("x")) ? "valid" : "invalid")
                             : describe(chain.error()));
    const auto deep = compile(recursive);
    outcomes.push_back(deep ? (deep->validate(deep_instance) ? "valid" : "invalid") : describe(deep.error()));
  });
  // An even number of "not"s matches everything; the deep instance reaches the depth limit.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"valid", "valid", "invalid"}));
}

// References count against the depth limit like nesting: a chain of schemas applied to the
// same value that no validation could get through is refused when compiled, whatever its
// length, and without recursing per link. A chain that descends into the value only goes
// as deep as the instance; one that validation cannot reach is only checked.
TEST(JsonSchemaDepth, ReferenceChainsPastTheDepthLimitAreRefusedAtCompile) {
  // Covers the first length past the limit (kMaxEvaluationDepth links give kMaxEvaluationDepth + 2
  // schemas) and lengths far past it, which must be refused without recursing once per link.
  for (const size_t links : {size_t{kMaxEvaluationDepth}, size_t{8'000}, size_t{100'000}}) {
    SCOPED_TRACE(links);
    const auto refused = compile(reference_chain(links, json::object()));
    ASSERT_FALSE(refused.has_value());
    // The reported length counts the root and the leaf besides the links: 8,000 links make "a
    // chain of 8002 schemas".
    EXPECT_NE(refused.error().message.find("a chain of " + std::to_string(links + 2) + " schemas applied to the same value"),
              std::string::npos)
        << describe(refused.error());
    EXPECT_NE(refused.error().message.find("past the limit of 512 levels"), std::string::npos);
  }
  // Links of "allOf" and "$ref", reached through a property: refused too.
  json in_place = json::parse(R"({"properties": {"a": {"$ref": "#/definitions/d0"}}})");
  json descending = json::parse(R"({"$ref": "#/definitions/d0"})");
  // in_place links each definition to the next through "allOf", so all 1,000 apply to the value of
  // property "a". descending links them through property "next", so each one applies one level
  // deeper into the instance.
  for (int i = 0; i < 1'000; ++i) {
    const std::string next = "#/definitions/d" + std::to_string(i + 1);
    in_place["definitions"]["d" + std::to_string(i)] = {{"allOf", {{{"$ref", next}}}}};
    descending["definitions"]["d" + std::to_string(i)] = {{"properties", {{"next", {{"$ref", next}}}}}};
  }
  in_place["definitions"]["d1000"] = json::object();
  descending["definitions"]["d1000"] = json::object();
  // Over a thousand schemas applied to the same value exceed the limit, even though the chain is
  // only reached through a property.
  EXPECT_FALSE(compile(in_place).has_value());
  // A list of 1,000 links is fine as long as the instance is shallower than the limit.
  const CompiledSchema list = compiled(descending.dump());
  // This instance is three objects deep, so the descending chain only gets three links in before
  // it runs out of data.
  EXPECT_TRUE(list.is_valid(json::parse(R"({"next": {"next": {}}})")));

  json unused = reference_chain(100'000, json::object());
  // Without the root "$ref", no validation can reach the 100,000-link chain, so it is only checked
  // and compiles.
  unused.erase("$ref");
  EXPECT_TRUE(compile(unused).has_value());
}

// Definitions that each apply the next one twice make 2^levels applications: the budget
// ends such a validation with an error that names it, under "anyOf" and "not" too, and a
// caller's stop check ends a long one at once.
TEST(JsonSchemaWork, ApplicationsAreBoundedPerValidationAndCanBeStopped) {
  // Sixty definitions that each apply the next twice would take 2^60 applications to walk fully;
  // the per-validation budget ends it first.
  auto doubling = [](const char* combinator, const json& leaf, const char* root = R"({"$ref": "#/definitions/d0"})") {
    json schema = json::parse(root);
    // Each of the 60 definitions lists the same next reference twice in the combinator, doubling
    // the work at every level.
    for (int i = 0; i < 60; ++i) {
      const std::string next = "#/definitions/d" + std::to_string(i + 1);
      schema["definitions"]["d" + std::to_string(i)] = {{combinator, {{{"$ref", next}}, {{"$ref", next}}}}};
    }
    schema["definitions"]["d60"] = leaf;
    return schema;
  };
  const json instance = json::parse(R"({"a": 1})");
  // With allOf and an empty leaf, every branch succeeds, so all branches must run. With anyOf and
  // a string leaf, every branch fails on an object, so both branches must run at each level. Under
  // "not", the budget error must not be negated into a success.
  for (const json& schema : {doubling("allOf", json::object()), doubling("anyOf", json::parse(R"({"type": "string"})")),
                             doubling("allOf", json::object(), R"({"not": {"$ref": "#/definitions/d0"}})")}) {
    const CompiledSchema compiled_schema = compiled(schema.dump());
    EXPECT_FALSE(compiled_schema.is_valid(instance));
    EXPECT_NE(first_message(compiled_schema, instance).find("gave up after 10000000 schema applications"),
              std::string::npos);
  }
  int asked = 0;
  const CompiledSchema slow = compiled(doubling("allOf", json::object()).dump());
  // The check counts its calls and answers true on the third, so validation must stop at once
  // rather than finishing the 2^60 walk.
  const auto stopped = slow.validate(instance, [&asked] { return ++asked == 3; });
  ASSERT_FALSE(stopped.has_value());
  // Exactly three calls shows the check is not consulted again after it answers true.
  EXPECT_EQ(asked, 3);
  // The stop is reported as the last error of the list.
  EXPECT_NE(stopped.error().back().message.find("stopped by its caller"), std::string::npos);
  // Ordinary validation is not stopped by a check that never answers true.
  EXPECT_TRUE(compiled(R"({"items": {"type": "integer"}})").is_valid(json(std::vector<int>(100'000, 1)), [] { return false; }));
}

// A message quotes a short start of any value the schema holds, with its length.
TEST(JsonSchemaErrors, MessagesQuoteOnlyAShortStartOfLongValues) {
  // At 2.6 million bytes, quoting this value in full would swamp any message.
  const std::string long_text(2'600'000, 'a');
  // Each schema is refused at compile: an unclosed group, an over-long pattern, a $ref to a
  // missing definition, an unknown $schema, and an unknown type name. Each keyword holds a long
  // value the message must shorten.
  const json cases[] = {
      {{"pattern", "(" + std::string(60'000, 'a')}},
      {{"pattern", long_text}},
      {{"$ref", "#/definitions/" + long_text}},
      {{"$schema", long_text}},
      {{"type", long_text}},
  };
  for (const json& schema : cases) {
    const auto refused = compile(schema);
    ASSERT_FALSE(refused.has_value());
    const std::string text = describe(refused.error());
    // The whole described error stays under 400 characters and gives the value's length followed
    // by " bytes)".
    EXPECT_LT(text.size(), 400U) << text.substr(0, 400);
    EXPECT_NE(text.find(" bytes)"), std::string::npos) << text.substr(0, 400);
  }
  // "^", 40,000 a's and "$" make 40,002 bytes. The mismatch message must state that length rather
  // than quote the whole pattern.
  const std::string pattern = "^" + std::string(40'000, 'a') + "$";
  const auto mismatch = compiled(json{{"pattern", pattern}}.dump()).validate(json("b"));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_LT(describe(mismatch.error().front()).size(), 400U);
  EXPECT_NE(describe(mismatch.error().front()).find("40002 bytes"), std::string::npos);
}

TEST(JsonSchemaUtf8, InvalidUtf8NeverThrowsAndFailsTheKeywordsThatReadText) {
  // 0xFF and 0xFE can never appear in UTF-8, so the string cannot be decoded as text.
  const json bad_string = std::string("abc\xff\xfe");
  struct Case {
    const char* schema;
    bool valid;
  };
  // Keywords that only check the type accept the string. Those that must read the text fail. Under
  // "not", that failure must not become a success: minLength 100 would otherwise fail and be
  // negated.
  const Case cases[] = {
      {R"({"type": "string"})", true},  // the text itself is not read
      {R"({"minLength": 1})", false},
      {R"({"pattern": "^a"})", false},
      {R"({"format": "date-time"})", false},
      {R"({"not": {"minLength": 100}})", false},  // no "not" can turn it into a success
      {R"({"enum": ["abc"]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const CompiledSchema schema = compiled(c.schema);
    EXPECT_EQ(schema.is_valid(bad_string), c.valid);
    const auto verdict = schema.validate(bad_string);
    EXPECT_EQ(verdict.has_value(), c.valid);
    if (!verdict) expect_printable(verdict.error());
  }
  // Property names are text too.
  const json bad_key = json::object({{std::string("k\xc3"), 1}});
  const CompiledSchema patterned = compiled(R"({"patternProperties": {"^k": {"type": "string"}}})");
  ASSERT_FALSE(patterned.validate(bad_key).has_value());
  expect_printable(patterned.validate(bad_key).error());
  // A missing "x" and a forbidden extra key both fail here; their messages quote the bad key and
  // must still dump cleanly.
  const CompiledSchema required = compiled(R"({"required": ["x"], "additionalProperties": false})");
  ASSERT_FALSE(required.validate(bad_key).has_value());
  expect_printable(required.validate(bad_key).error());

  // A schema built in memory with invalid UTF-8: a compile error, printable, no exception.
  const auto bad_pattern = compile(json{{"pattern", std::string("a\xff")}});
  ASSERT_FALSE(bad_pattern.has_value());
  EXPECT_NO_THROW((void)json(describe(bad_pattern.error())).dump());
  const auto bad_ref = compile(json{{"$ref", std::string("http://x/\xff")}});
  ASSERT_FALSE(bad_ref.has_value());
  EXPECT_NO_THROW((void)json(describe(bad_ref.error())).dump());
}

TEST(JsonSchemaNumbers, HugeAndMixedNumbersCompareByValue) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  // 18446744073709551615 is 2^64 - 1 and 9007199254740993 is 2^53 + 1. Compared as doubles, each
  // pair would collapse into equal values. 1 and 1.0 are the same number, and that holds inside
  // nested objects too.
  const Case cases[] = {
      // Integers beyond 2^53 stay exact: these differ by one.
      {R"({"uniqueItems": true})", "[18446744073709551615, 18446744073709551614]", true},
      {R"({"uniqueItems": true})", "[9007199254740993, 9007199254740992]", true},
      {R"({"uniqueItems": true})", "[1, 1.0]", false},
      {R"({"uniqueItems": true})", R"([{"a": [1, 2.0]}, {"a": [1.0, 2]}])", false},
      {R"({"uniqueItems": true})", "[-9223372036854775808, -9223372036854775807]", true},
      {R"({"enum": [1]})", "1.0", true},
      {R"({"const": 18446744073709551615})", "18446744073709551615", true},
      {R"({"const": 18446744073709551615})", "18446744073709551614", false},
      {R"({"maximum": 9223372036854775807})", "9223372036854775808", false},
      {R"({"minimum": -9223372036854775808})", "-9223372036854775808", true},
      {R"({"maximum": 1.7976931348623157e308})", "1.7976931348623157e308", true},
      {R"({"exclusiveMinimum": -1.7976931348623157e308})", "-1.7976931348623157e308", false},
      {R"({"maximum": 0.1})", "0.1", true},
      {R"({"type": "integer"})", "1e300", true},
      {R"({"type": "integer"})", "1.5e300", true},
      {R"({"type": "integer"})", "1.5", false},
      {R"({"multipleOf": 0.0001})", "0.0075", true},
      {R"({"multipleOf": 0.0001})", "0.00751", false},
      {R"({"multipleOf": 0.1})", "0.3", true},
      {R"({"multipleOf": 0.01})", "19.99", true},
      {R"({"multipleOf": 0.1})", "1e308", true},
      {R"({"multipleOf": 1e300})", "5", false},
      {R"({"multipleOf": 1e-300})", "1e-299", true},
      {R"({"multipleOf": 5})", "18446744073709551615", true},
      {R"({"multipleOf": 3})", "-9223372036854775808", false},
      {R"({"multipleOf": 2})", "-9223372036854775808", true},
      {R"({"multipleOf": 7})", "12345678910111213141516171819202122232425262728293031", false},
  };
  // The trace names both the schema and the instance, since a failing case is only identified by
  // the pair.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " with " + c.instance);
    EXPECT_EQ(compiled(c.schema).is_valid(json::parse(c.instance)), c.valid);
  }
}

// A boolean schema has no "$schema", so it also falls back to draft 7.
TEST(JsonSchemaDrafts, TheSchemaUriPicksTheDraftAndDraft7IsTheDefault) {
  EXPECT_EQ(compiled("{}").draft(), Draft::Draft7);
  EXPECT_EQ(compiled("true").draft(), Draft::Draft7);
  EXPECT_EQ(compiled(R"({"$schema": "http://json-schema.org/draft-04/schema#"})").draft(), Draft::Draft4);
  EXPECT_EQ(compiled(R"({"$schema": "http://json-schema.org/draft-06/schema"})").draft(), Draft::Draft6);
  EXPECT_EQ(compiled(R"({"$schema": "https://json-schema.org/draft-07/schema#"})").draft(), Draft::Draft7);
  // Unknown drafts, a URI without a draft, a bare name and an empty string must all be refused at
  // the "$schema" keyword.
  for (const char* uri : {"http://json-schema.org/draft-03/schema#", "https://json-schema.org/draft/2020-12/schema",
                          "http://json-schema.org/schema#", "draft-07", ""}) {
    SCOPED_TRACE(uri);
    const auto schema = compile(json{{"$schema", uri}});
    ASSERT_FALSE(schema.has_value());
    EXPECT_EQ(schema.error().schema_location, "/$schema");
  }
  // A "$schema" that is not a string is refused as well.
  EXPECT_FALSE(compile(json{{"$schema", 7}}).has_value());
}

TEST(JsonSchemaDrafts, KeywordsFollowTheirDraft) {
  struct Case {
    const char* draft;  // "4", "6" or "7"
    const char* schema_body;
    const char* instance;
    bool valid;
  };
  // In draft 4, a boolean exclusiveMaximum modifies "maximum"; from draft 6 it is a number of its
  // own. 1.0 counts as an integer from draft 6 on. The 53-digit number has no fraction, so it is
  // an integer even in draft 4.
  const Case cases[] = {
      {"4", R"("maximum": 3, "exclusiveMaximum": true)", "3", false},
      {"4", R"("maximum": 3, "exclusiveMaximum": false)", "3", true},
      {"6", R"("exclusiveMaximum": 3)", "3", false},
      {"6", R"("exclusiveMinimum": 3)", "3.5", true},
      {"4", R"("const": 1)", "2", true},  // not a draft-4 keyword
      {"6", R"("const": 1)", "2", false},
      {"4", R"("contains": {"type": "string"})", "[1]", true},
      {"6", R"("contains": {"type": "string"})", "[1]", false},
      {"4", R"("propertyNames": {"maxLength": 1})", R"({"long": 1})", true},
      {"7", R"("propertyNames": {"maxLength": 1})", R"({"long": 1})", false},
      {"6", R"("if": {"type": "string"}, "then": {"minLength": 3})", R"("ab")", true},
      {"7", R"("if": {"type": "string"}, "then": {"minLength": 3})", R"("ab")", false},
      {"7", R"("if": {"type": "string"}, "else": {"minimum": 3})", "2", false},
      {"7", R"("then": {"minLength": 3})", R"("ab")", true},  // no "if": ignored
      {"4", R"("type": "integer")", "1.0", false},
      {"6", R"("type": "integer")", "1.0", true},
      {"4", R"("type": "integer")", "12345678910111213141516171819202122232425262728293031", true},
      {"4", R"("additionalProperties": false)", R"({"a": 1})", false},
      {"7", R"("properties": {"a": false})", R"({"a": 1})", false},
      {"7", R"("properties": {"a": false})", R"({"b": 1})", true},
      {"7", R"("definitions": {"x": {"type": "string"}}, "$ref": "#/definitions/x", "minLength": 5)", R"("ab")",
       true},  // siblings of "$ref" are ignored
      {"7", R"("dependencies": {"a": ["b"]})", R"({"a": 1})", false},
      {"7", R"("dependencies": {"a": {"required": ["c"]}})", R"({"a": 1, "c": 2})", true},
      {"7", R"("maxLength": 2)", R"("\u00e9\u00e9")", true},  // code points, not bytes
      {"7", R"("maxLength": 1)", R"("\ud83d\ude00")", true},  // one code point beyond the BMP
      {"7", R"("format": "unknown-format")", R"("anything")", true},
      {"4", R"("format": "date")", R"("2020-13-01")", false},  // formats are checked in every draft
  };
  for (const Case& c : cases) {
    const std::string text =
        std::string(R"({"$schema": "http://json-schema.org/draft-0)") + c.draft + R"(/schema#", )" + c.schema_body + "}";
    SCOPED_TRACE(text + " with " + c.instance);
    EXPECT_EQ(compiled(text).is_valid(json::parse(c.instance)), c.valid);
  }
}

TEST(JsonSchemaCompile, MalformedKeywordsAreCompileErrors) {
  struct Case {
    const char* schema;
    const char* location;
  };
  // The location is the JSON pointer to the offending keyword. 18446744073709551616 is 2^64, one
  // past the largest unsigned 64-bit value. Boolean subschemas do not exist in draft 4, so "true"
  // there is malformed. A root that is a number or null is reported at the root pointer "".
  const Case cases[] = {
      {R"({"minLength": "2"})", "/minLength"},
      {R"({"minLength": -1})", "/minLength"},
      {R"({"minLength": 1.5})", "/minLength"},
      {R"({"maxItems": true})", "/maxItems"},
      {R"({"maxProperties": 18446744073709551616})", "/maxProperties"},
      {R"({"multipleOf": 0})", "/multipleOf"},
      {R"({"multipleOf": -2})", "/multipleOf"},
      {R"({"maximum": "10"})", "/maximum"},
      {R"({"type": "float"})", "/type"},
      {R"({"type": []})", "/type"},
      {R"({"type": ["string", 1]})", "/type"},
      {R"({"enum": {"a": 1}})", "/enum"},
      {R"({"required": "a"})", "/required"},
      {R"({"required": [1]})", "/required"},
      {R"({"properties": []})", "/properties"},
      {R"({"properties": {"a": 1}})", "/properties/a"},
      {R"({"items": 5})", "/items"},
      {R"({"items": [{}, 5]})", "/items/1"},
      {R"({"allOf": {}})", "/allOf"},
      {R"({"not": null})", "/not"},
      {R"({"dependencies": {"a": 5}})", "/dependencies/a"},
      {R"({"uniqueItems": "yes"})", "/uniqueItems"},
      {R"({"format": 3})", "/format"},
      {R"({"$ref": 5})", "/$ref"},
      {R"({"pattern": "(unclosed"})", "/pattern"},
      {R"({"pattern": "^\\Z$"})", "/pattern"},
      {R"({"patternProperties": {"a++": {}}})", "/patternProperties/a++"},
      {R"({"definitions": {"x": {"minLength": -3}}})", "/definitions/x/minLength"},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "exclusiveMaximum": 3})", "/exclusiveMaximum"},
      {R"({"$schema": "http://json-schema.org/draft-06/schema#", "exclusiveMaximum": true})", "/exclusiveMaximum"},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "properties": {"a": true}})", "/properties/a"},
      {"5", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const auto schema = compile(json::parse(c.schema));
    ASSERT_FALSE(schema.has_value());
    EXPECT_EQ(schema.error().schema_location, c.location) << describe(schema.error());
  }
  // Whole numbers written with a fraction are still integers for the length keywords.
  EXPECT_TRUE(compile(json::parse(R"({"minLength": 2.0})")).has_value());
  // Unknown keywords are ignored.
  EXPECT_TRUE(compile(json::parse(R"({"x-custom": {"minLength": -1}, "title": 5})")).has_value());
}

// "b/c" must appear as "b~1c" in both pointers, and "yy" is the second item of "list", so its
// instance location is /list/1.
TEST(JsonSchemaErrors, ValidateReportsEachFailureWithItsLocations) {
  const CompiledSchema schema = compiled(R"({
    "properties": {"a": {"type": "string"}, "b/c": {"minimum": 3}, "list": {"items": {"maxLength": 1}}},
    "required": ["z"]})");
  const auto verdict = schema.validate(json::parse(R"({"a": 1, "b/c": 2, "list": ["x", "yy"]})"));
  ASSERT_FALSE(verdict.has_value());
  std::vector<std::pair<std::string, std::string>> places;
  for (const ValidationError& e : verdict.error()) places.emplace_back(e.instance_location, e.schema_location);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"", "/required"},
      {"/a", "/properties/a/type"},
      {"/b~1c", "/properties/b~1c/minimum"},
      {"/list/1", "/properties/list/items/maxLength"},
  };
  // The list is compared in order, so the missing "z" at the root must come before the property
  // failures.
  EXPECT_EQ(places, expected);

  // Many failures are capped.
  const auto many = compiled(R"({"items": {"type": "string"}})").validate(json(std::vector<int>(1000, 1)));
  ASSERT_FALSE(many.has_value());
  // 1,000 failing items produce exactly kMaxReportedErrors reports, no more.
  EXPECT_EQ(many.error().size(), kMaxReportedErrors);
}

TEST(JsonSchemaThreads, OneCompiledSchemaServesManyThreads) {
  // The schema combines a pattern, a format, patternProperties and required, so every thread uses
  // each kind of check.
  const CompiledSchema schema = compiled(R"({
    "type": "object",
    "properties": {"id": {"type": "string", "pattern": "^[a-z]{3}-[0-9]+$"},
                   "at": {"type": "string", "format": "date-time"}},
    "patternProperties": {"^x-": {"type": "integer"}},
    "required": ["id"]})");
  // 2024-02-29 is a leap day and 23:59:60 is a leap second; date-time must accept both. In the bad
  // instance, the uppercase id fails the pattern and "x-n" is a string instead of an integer.
  const json good = json::parse(R"({"id": "abc-123", "at": "2024-02-29T23:59:60Z", "x-n": 4})");
  const json bad = json::parse(R"({"id": "ABC-123", "x-n": "4"})");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads each validate 2,000 times against the same const schema, with no locking in the
  // test.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Any wrong answer from either method bumps the shared atomic counter.
        if (!schema.is_valid(good) || schema.is_valid(bad) || schema.validate(bad).has_value()) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every thread is joined before the counter is read.
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace korvane::json_schema
