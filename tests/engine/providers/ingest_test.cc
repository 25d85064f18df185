/*
 * Checks how extractor output becomes graph writes. derive_logical_id hashes a lowercased
 * "type:name" to a stable ID, and dedup_prepared_by_logical_id drops later writes that reuse an
 * ID. normalize_extractor_timestamp turns optional ISO-8601 strings into epoch seconds through a
 * database connection. The Ingest fixture sends documents to a scripted fake extractor, which logs
 * each request to script.json.log, and then inspects the canonical_nodes and canonical_edges rows
 * and the receipt. The tests cover chunking by the extractor's declared limit, entity and alias
 * resolution, edge IDs, source assignment, the temporal_fallback flag and how each bad field maps
 * to an error code.
 */
#include <gtest/gtest.h>

#include "engine/providers/extractor_identity.h"
#include "platform/digest/sha256.h"
#include "support/engine_fixture.h"
#include "support/fake_provider.h"

namespace korvane {
namespace {

using nlohmann::json;
using testing::fake_provider;

TEST(ExtractorIdentity, LogicalIdsIgnoreLetterCase) {
  // Both parts are lowercased and joined with a colon before hashing, so "Project"/"Alpha" hashes
  // "project:alpha".
  EXPECT_EQ(*derive_logical_id("Project", "Alpha"), digest::sha256_hex("project:alpha"));
  EXPECT_EQ(*derive_logical_id("project", "ALPHA"), *derive_logical_id("PROJECT", "alpha"));
  // An empty type is allowed and a colon in the name is kept, so this hashes ":a:b". A colon in
  // the type is rejected, since the type:name split would become ambiguous.
  EXPECT_EQ(*derive_logical_id("", "a:b"), digest::sha256_hex(":a:b"));
  EXPECT_EQ(derive_logical_id("a:b", "x").error().code(), ErrorCode::ExtractorError);
  EXPECT_EQ(derive_logical_id("entity", "").error().code(), ErrorCode::ExtractorError);
  // Full lowercase mapping: dotted capital I and a word-final capital sigma.
  EXPECT_EQ(unicode_lowercase("\u0130STANBUL"), "i\u0307stanbul");
  // A capital sigma that ends a word after a letter becomes final ς, while the standalone one
  // becomes σ.
  EXPECT_EQ(unicode_lowercase("\u039F\u0394\u039F\u03A3 \u03A3"), "\u03BF\u03B4\u03BF\u03C2 \u03C3");
  EXPECT_EQ(unicode_lowercase("\u00C9T\u00C9"), "\u00E9t\u00E9");
}

TEST(ExtractorIdentity, DedupKeepsTheFirstOfEachLogicalId) {
  std::vector<PreparedWrite> items{testing::make_node("a", "1", "x"), testing::make_node("b", "2"),
                                   testing::make_node("c", "3", "x"), testing::make_node("d", "4")};
  // Items a and c share logical ID "x", so c is dropped. The order of the rest is kept, leaving a,
  // b, d.
  auto kept = dedup_prepared_by_logical_id(std::move(items));
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(std::get<NodeWrite>(kept[0]).kind, "a");
  EXPECT_EQ(std::get<NodeWrite>(kept[2]).kind, "d");
}

class ExtractorTimestamp : public testing::EngineTest {};

// Each accepted value is converted to the UTC instant. 10:00+02:00 is 08:00Z, or 1709280000.
// -01:30 gives 11:30Z, or 1709292600. A fractional second is dropped, so 10:00:00.5Z is
// 1709287200. A date alone means midnight UTC, and 24:00:00 rolls into the next day, 1709337600.
TEST_F(ExtractorTimestamp, CalendarRealInstantsOnly) {
  struct Case {
    json value;
    std::optional<int64_t> instant;
    bool ok;
  } cases[] = {
      {nullptr, std::nullopt, true},
      {"2024-03-01T10:00:00+02:00", 1709280000, true},
      {"2024-03-01 10:00:00.5Z", 1709287200, true},
      {"2024-03-01T10:00:00-01:30", 1709292600, true},
      {"2024-03-01", 1709251200, true},
      {"2024-02-29", 1709164800, true},  // leap year
      {"2024-03-01T24:00:00", 1709337600, true},
      {"2024-02-30", std::nullopt, false},
      {"2023-02-29", std::nullopt, false},
      {"2100-02-29", std::nullopt, false},
      {"2024-13-01", std::nullopt, false},
      {"2024-03-01T25:00:00", std::nullopt, false},
      {"2024-03-01T10:00:00+0200", std::nullopt, false},  // shape passes, SQLite cannot read it
      {"2024-3-01", std::nullopt, false},
      {"2024-03-01T10:00", std::nullopt, false},
      {"2024-03-01T10:00:00Zjunk", std::nullopt, false},
      {"yesterday", std::nullopt, false},
      {1700000000, std::nullopt, false},
      {true, std::nullopt, false},
      {json::array(), std::nullopt, false},
  };
  // A separate managed connection is opened on the engine's database, since normalization needs a
  // connection.
  auto conn = open_managed_connection(engine->path());
  ASSERT_TRUE(conn.has_value());
  for (const auto& c : cases) {
    // The value is passed by pointer; a null pointer and a JSON null both give an empty optional
    // rather than an error.
    auto got = normalize_extractor_timestamp(*conn, "t_valid", &c.value);
    ASSERT_EQ(got.has_value(), c.ok) << c.value.dump();
    if (got) {
      EXPECT_EQ(*got, c.instant) << c.value.dump();
    } else {
      // Every rejected value in the table, whether it has a wrong shape, an impossible date or a
      // non-string type, fails with InvalidArgumentError.
      EXPECT_EQ(got.error().code(), ErrorCode::InvalidArgumentError);
    }
  }
  EXPECT_FALSE(normalize_extractor_timestamp(*conn, "t_valid", nullptr)->has_value());

  const json number = 1700000000;
  const auto message = normalize_extractor_timestamp(*conn, "t_invalid", &number).error().text();
  // rfind with position 0 tests only for a prefix, so the message names the field, the JSON type
  // and the value, and goes on past this text.
  EXPECT_EQ(message.rfind("extractor edge field `t_invalid` must be an ISO-8601 string or JSON null; got a JSON number "
                          "(1700000000). The `korvane.extract.v1` wire format",
                          0),
            0u)
      << message;
  const json rolled = "2025-02-30\n";
  const auto text = normalize_extractor_timestamp(*conn, "t_valid", &rolled).error().text();
  // The rejected string is quoted in the message with its newline escaped as \n.
  EXPECT_NE(text.find("timestamp; got \"2025-02-30\\n\", which either"), std::string::npos) << text;
}

class Ingest : public testing::EngineTest {
 protected:
  // Runs an ingest against a scripted extractor; `log` receives the request lines.
  Result<IngestWithExtractorReceipt> ingest(const json& script, const std::vector<ExtractDocument>& docs) {
    const std::string path = dir.file("script.json");
    testing::write_file(path, script.dump());
    std::filesystem::remove(path + ".log");
    return engine->ingest_with_extractor(fake_provider(dir, "scripted", path), docs);
  }
  std::vector<json> requests() {
    std::vector<json> out;
    std::istringstream lines(testing::read_file(dir.file("script.json") + ".log"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  // Builds documents doc1..docN whose bodies are "text 1".."text N".
  static std::vector<ExtractDocument> docs(int n) {
    std::vector<ExtractDocument> out;
    for (int i = 1; i <= n; ++i) out.push_back({"doc" + std::to_string(i), "text " + std::to_string(i)});
    return out;
  }
};

// With max_docs_per_request 2, five documents go out as chunks of 2, 2 and 1, numbered req-0 to
// req-2.
TEST_F(Ingest, ChunksFollowTheExtractorsLimit) {
  auto receipt = ingest({{"ready", {{"max_docs_per_request", 2}}}, {"results", json::array()}}, docs(5));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().code_name();
  // No results come back, so no nodes or edges are written, yet all five documents count as
  // processed.
  EXPECT_EQ(*receipt, (IngestWithExtractorReceipt{0, 0, 5}));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  // The request keys appear sorted because the log line is parsed and re-dumped through
  // nlohmann::json.
  EXPECT_EQ(sent[0].dump(),
            R"({"documents":[{"body":"text 1","source_doc_id":"doc1"},{"body":"text 2","source_doc_id":"doc2"}],)"
            R"("protocol":"korvane.extract.v1","request_id":"req-0","type":"extract"})");
  EXPECT_EQ(sent[2]["request_id"], "req-2");
  EXPECT_EQ(sent[2]["documents"].size(), 1u);

  // No documents: the child is started and handshaken, nothing is sent.
  EXPECT_EQ(*ingest({{"results", json::array()}}, {}), (IngestWithExtractorReceipt{0, 0, 0}));
  // With no documents nothing is sent, so the scripted provider never creates the log file.
  EXPECT_FALSE(std::filesystem::exists(dir.file("script.json") + ".log"));
}

// The two Alpha entries differ only in case, so they share one logical ID and the first spelling,
// "Alpha", is kept as the body. The edge target "Beacon" resolves to Lighthouse through its alias,
// while the non-string and empty aliases do not stop the ingest.
TEST_F(Ingest, EntitiesAndEdgesGetDeterministicIds) {
  const json result = {
      {"entities",
       {{{"name", "Alpha"}, {"type", "project"}},
        {{"name", "ALPHA"}, {"type", "Project"}},
        {{"name", "Lighthouse"}, {"type", "place"}, {"aliases", {"Beacon", 3, ""}}}}},
      {"edges",
       {{{"from_entity", "alpha"}, {"to_entity", "Beacon"}, {"relation", "near"}, {"body", "close by"},
         {"confidence", 1}, {"t_valid", "2024-03-01T10:00:00+02:00"}},
        {{"from_entity", "alpha"}, {"to_entity", "Nowhere"}, {"confidence", "high"}}}},
  };
  auto receipt = ingest({{"ready", {{"model", "ex-7"}}}, {"results", {result}}}, docs(1));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().code_name();
  // Receipt reads as two nodes (alpha and lighthouse), two edges and one document; "Nowhere" gets
  // no node of its own.
  EXPECT_EQ(*receipt, (IngestWithExtractorReceipt{2, 2, 1}));

  const std::string alpha = *derive_logical_id("project", "alpha");
  const std::string lighthouse = *derive_logical_id("place", "lighthouse");
  EXPECT_EQ(text("SELECT kind || '|' || body || '|' || source_id FROM canonical_nodes WHERE logical_id = '" + alpha + "'"),
            "project|Alpha|doc1");
  // An edge ID is the logical ID of type "edge" over "from:to:relation", built from the endpoint
  // IDs.
  const std::string near_id = *derive_logical_id("edge", alpha + ":" + lighthouse + ":near");
  // An integer confidence of 1 is stored as the real 1.0, t_valid is stored in UTC seconds, and
  // the model named in the ready message becomes extractor_model_id.
  EXPECT_EQ(text("SELECT from_id || '|' || to_id || '|' || body || '|' || confidence || '|' || t_valid || '|' || "
                 "extractor_model_id || '|' || coalesce(temporal_fallback, 'none') FROM canonical_edges WHERE logical_id = '" +
                 near_id + "'"),
            alpha + "|" + lighthouse + "|close by|1.0|1709280000|ex-7|none");
  // An endpoint that names no entity gets type "entity"; a non-numeric confidence is none.
  const std::string nowhere = *derive_logical_id("entity", "Nowhere");
  // An edge without a relation is stored with kind related_to.
  EXPECT_EQ(count("SELECT count(*) FROM canonical_edges WHERE to_id = '" + nowhere +
                  "' AND kind = 'related_to' AND confidence IS NULL AND temporal_fallback IS NULL"),
            1);

  // The same document again: its nodes exist, its edges are written again (superseding).
  receipt = ingest({{"results", {result}}}, docs(1));
  ASSERT_TRUE(receipt.has_value());
  // The second run finds both nodes already present and writes no new ones. Its two edges each
  // supersede the earlier row, so four edge rows exist and two are current.
  EXPECT_EQ(*receipt, (IngestWithExtractorReceipt{0, 2, 1}));
  EXPECT_EQ(count("SELECT count(*) FROM canonical_nodes"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM canonical_edges WHERE superseded_at IS NULL"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM canonical_edges"), 4);
}

TEST_F(Ingest, SourcesTimestampsAndWarnings) {
  const json anonymous_entity = {{"entities", {{{"name", "X"}}}}};
  // One document: the entity belongs to it whatever it says; two: it must name one.
  EXPECT_TRUE(ingest({{"results", {anonymous_entity}}}, docs(1)).has_value());
  // With two documents, an entity that names no source cannot be assigned, so the ingest fails
  // with ExtractorError.
  EXPECT_EQ(ingest({{"results", {anonymous_entity}}}, docs(2)).error().code(), ErrorCode::ExtractorError);
  const json named = {{"entities", {{{"name", "Y"}, {"source_doc_id", "doc2"}}}}};
  EXPECT_TRUE(ingest({{"results", {named}}}, docs(2)).has_value());
  EXPECT_EQ(text("SELECT source_id FROM canonical_nodes WHERE body = 'Y'"), "doc2");

  // The warning's time, 10:00+02:00, is the same instant as the first edge's 08:00Z, and only that
  // edge is flagged. The edge with another date and the edge with no t_valid get no flag. The
  // warning of another kind with a numeric time causes no error.
  const json fallback = {
      {"edges",
       {{{"from_entity", "a"}, {"to_entity", "b"}, {"t_valid", "2024-03-01T08:00:00Z"}},
        {{"from_entity", "a"}, {"to_entity", "c"}, {"t_valid", "2024-01-01"}},
        {{"from_entity", "a"}, {"to_entity", "d"}}}},
      {"warnings",
       {{{"kind", "temporal_fallback"}, {"substituted_t_valid", "2024-03-01T10:00:00+02:00"}},
        {{"kind", "other"}, {"substituted_t_valid", 5}}}},
  };
  ASSERT_TRUE(ingest({{"results", {fallback}}}, docs(1)).has_value());
  // A false flag is stored as no flag, like an edge without t_valid.
  EXPECT_EQ(text("SELECT group_concat(coalesce(temporal_fallback, 'none'), ',') FROM "
                 "(SELECT temporal_fallback FROM canonical_edges ORDER BY write_cursor)"),
            "1,none,none");

  // Structural problems fail with ExtractorError: no name, a colon in the type, a missing
  // endpoint, or a confidence above 1. Bad timestamps, including a temporal_fallback warning's
  // substituted time, fail with InvalidArgumentError.
  struct Failure {
    json result;
    ErrorCode code;
  } failures[] = {
      {{{"entities", {{{"type", "t"}}}}}, ErrorCode::ExtractorError},
      {{{"entities", {{{"name", "n"}, {"type", "a:b"}}}}}, ErrorCode::ExtractorError},
      {{{"edges", {{{"from_entity", "a"}}}}}, ErrorCode::ExtractorError},
      {{{"edges", {{{"from_entity", "a"}, {"to_entity", "b"}, {"confidence", 1.5}}}}}, ErrorCode::ExtractorError},
      {{{"edges", {{{"from_entity", "a"}, {"to_entity", "b"}, {"t_valid", "2024-02-30"}}}}},
       ErrorCode::InvalidArgumentError},
      {{{"edges", {{{"from_entity", "a"}, {"to_entity", "b"}, {"t_invalid", 1700000000}}}}},
       ErrorCode::InvalidArgumentError},
      {{{"edges", {{{"from_entity", "a"}, {"to_entity", "b"}}}},
        {"warnings", {{{"kind", "temporal_fallback"}, {"substituted_t_valid", "soon"}}}}},
       ErrorCode::InvalidArgumentError},
  };
  for (const auto& f : failures) {
    auto got = ingest({{"results", {f.result}}}, docs(1));
    ASSERT_FALSE(got.has_value()) << f.result.dump();
    EXPECT_EQ(got.error().code(), f.code) << f.result.dump();
  }
  // Entities given as an object mean none; warnings without edges are never read.
  EXPECT_EQ(*ingest({{"results", {{{"entities", json::object()},
                                   {"warnings", {{{"kind", "temporal_fallback"}, {"substituted_t_valid", "x"}}}}}}}},
                    docs(1)),
            (IngestWithExtractorReceipt{0, 0, 1}));
  // A blank or reserved document source fails after the chunk was sent.
  EXPECT_EQ(ingest({{"results", json::array()}}, {{"_sys", "b"}}).error().code(), ErrorCode::WriteValidationError);
  // The rejected source fails only when the results are written, after its chunk was logged as
  // sent.
  EXPECT_EQ(requests().size(), 1u);
  // A source that is only blank space is rejected the same way as the reserved one.
  EXPECT_EQ(ingest({{"results", json::array()}}, {{" ", "b"}}).error().code(), ErrorCode::WriteValidationError);
}

}  // namespace
}  // namespace korvane
