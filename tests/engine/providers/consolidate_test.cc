/*
 * Exercises edge consolidation against a scripted fake provider. The fixture writes three "likes"
 * edges from "s" and stores the provider's replies under "results" in script.json. It then reads
 * back the requests the provider logged to script.json.log, one JSON object per line. Each call
 * names (subject, relation) axes, and in these tests only an axis that has edges produces a sent
 * cluster request, whose verdicts keep, supersede, merge or invalidate each edge. The tests check
 * the receipt, the canonical_edges and search_index_edges rows, and the write and projection
 * cursors, including that a rejected cluster changes none of them.
 */
#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/fake_provider.h"

namespace korvane {
namespace {

using nlohmann::json;
using testing::fake_provider;

// Every helper shares one script path, so each consolidate() call replaces the previous script and
// log.
class Consolidate : public testing::EngineTest {
 protected:
  // Three current edges from "s" of kind "likes", in write order e1, e2, e3.
  void write_cluster(bool bodies) {
    // With bodies the edges get search rows, which the search-row test depends on; without bodies
    // they carry a null body.
    std::vector<PreparedWrite> items;
    for (const char* id : {"e1", "e2", "e3"}) {
      auto edge = testing::make_edge("s", std::string("o-") + id,
                                     bodies ? std::optional<std::string>(std::string("body of ") + id) : std::nullopt,
                                     id, "likes");
      // Only e1 gets a valid-from time: 1709280000 is 2024-03-01T08:00:00Z, which is how it
      // reappears in the cluster request below.
      if (std::string(id) == "e1") edge.t_valid = 1709280000;
      items.emplace_back(std::move(edge));
    }
    // ASSERT_TRUE in a void helper only returns from the helper, so callers that need the cluster
    // can't rely on it alone.
    ASSERT_TRUE(write(items).has_value());
  }
  // The provider answers requests with the entries of `results` in order of request ID, so an
  // entry sits at the index of the request it answers.
  Result<ConsolidateReceipt> consolidate(const json& results, const std::vector<ConsolidateAxis>& axes) {
    const std::string path = dir.file("script.json");
    testing::write_file(path, json{{"results", results}}.dump());
    // Removing the old log makes requests() see only the lines from this run; with no requests
    // sent, the log is never recreated.
    std::filesystem::remove(path + ".log");
    return engine->consolidate_with_provider(fake_provider(dir, "scripted", path), axes);
  }
  std::vector<json> requests() {
    std::vector<json> out;
    std::istringstream lines(testing::read_file(dir.file("script.json") + ".log"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  static json verdict(const char* ref, const char* word) { return {{"edge_ref", ref}, {"verdict", word}}; }
  // Counts only rows with no superseded_at, so a superseded edge gives 0 while an invalidated one
  // still gives 1.
  int64_t current(const char* id) {
    return count(std::string("SELECT count(*) FROM canonical_edges WHERE superseded_at IS NULL AND logical_id = '") +
                 id + "'");
  }
  // Looks at the search rows of the edge's earliest write_cursor, the row written by
  // write_cluster, even if later writes exist for the same ID.
  int64_t edge_fts_rows(const char* id) {
    return count(std::string("SELECT count(*) FROM search_index_edges WHERE write_cursor = (SELECT write_cursor FROM "
                             "canonical_edges WHERE logical_id = '") +
                 id + "' ORDER BY write_cursor LIMIT 1)");
  }
  int64_t projection_cursor() {
    return std::stoll(text("SELECT value FROM _korvane_open_state WHERE key = 'projection_cursor'"));
  }
};

// The first axis has no edges and the third has a relation with no edges, so only the middle axis
// is sent and the merge verdict in results[2] is never read.
TEST_F(Consolidate, VerdictsApplyPerClusterAndTheCursorMovesOn) {
  write_cluster(false);
  ASSERT_EQ(projection_cursor(), static_cast<int64_t>(engine->last_write_cursor()));
  const json result = {{"verdicts",
                        {verdict("e1", "keep"), verdict("e2", "supersede"),
                         {{"edge_ref", "e3"}, {"verdict", "invalidate"}, {"t_invalid", "2020-01-01T00:00:00Z"}}}}};
  auto receipt = consolidate({{}, result, {{"verdicts", {verdict("e1", "merge")}}}},
                             {{"nobody", "likes"}, {"s", "likes"}, {"s", "hates"}});
  ASSERT_TRUE(receipt.has_value()) << receipt.error().code_name();
  // Receipt reads as one cluster, three edges, one kept, one invalidated and one superseded,
  // matching the verdicts for e1, e2 and e3.
  EXPECT_EQ(*receipt, (ConsolidateReceipt{1, 3, 1, 1, 1}));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["request_id"], "req-1");  // the empty first axis used up req-0
  // Keys come out sorted because nlohmann::json objects are ordered maps, and t_valid is sent as
  // UTC text rather than as the stored integer.
  EXPECT_EQ(sent[0]["cluster"].dump(),
            R"({"edges":[)"
            R"({"body":null,"confidence":null,"edge_ref":"e1","extractor_model_id":null,"source_doc_id":"src",)"
            R"("t_invalid":null,"t_valid":"2024-03-01T08:00:00Z"},)"
            R"({"body":null,"confidence":null,"edge_ref":"e2","extractor_model_id":null,"source_doc_id":"src",)"
            R"("t_invalid":null,"t_valid":null},)"
            R"({"body":null,"confidence":null,"edge_ref":"e3","extractor_model_id":null,"source_doc_id":"src",)"
            R"("t_invalid":null,"t_valid":null}],"relation":"likes","subject":"s"})");

  EXPECT_EQ(current("e1"), 1);
  EXPECT_EQ(current("e2"), 0);
  // The ISO time given in the verdict is stored as seconds since the epoch: 2020-01-01T00:00:00Z
  // is 1577836800.
  EXPECT_EQ(text("SELECT t_invalid FROM canonical_edges WHERE logical_id = 'e3'"), "1577836800");
  // The supersession took a cursor of its own; it is terminal, so the projection cursor
  // reaches it, and no later write reuses it, also after a reopen.
  const auto taken = engine->last_write_cursor();
  // count() returns the single scalar of the query, so here it reads superseded_at itself rather
  // than counting rows.
  EXPECT_EQ(count("SELECT superseded_at FROM canonical_edges WHERE logical_id = 'e2'"), static_cast<int64_t>(taken));
  EXPECT_EQ(projection_cursor(), static_cast<int64_t>(taken));
  reopen();
  auto next = write({testing::make_node("note", R"({"a":1})")});
  ASSERT_TRUE(next.has_value());
  // The cursor spent on the supersession survives reopen(), so the next write takes the one after
  // it.
  EXPECT_EQ(next->cursor, taken + 1);
  EXPECT_EQ(projection_cursor(), static_cast<int64_t>(taken + 1));
}

// Which verdicts remove search rows depends on whether the end time has already passed.
TEST_F(Consolidate, EndedEdgesLoseTheirSearchRowsOnlyOnceTheyHaveEnded) {
  write_cluster(true);
  ASSERT_EQ(edge_fts_rows("e1"), 1);
  const json result = {
      {"verdicts",
       {{{"edge_ref", "e1"}, {"verdict", "invalidate"}, {"t_invalid", "2999-01-01"}},
        {{"edge_ref", "e2"}, {"verdict", "invalidate"}, {"t_invalid", "2001-01-01T00:00:00+01:00"}},
        verdict("e3", "merge")}}};
  // Here the single result answers req-0, because the only axis has edges.
  auto receipt = consolidate(json::array({result}), {{"s", "likes"}});
  ASSERT_TRUE(receipt.has_value()) << receipt.error().code_name();
  // Both invalidations count even though only e2's end time is past, and the merge counts with
  // supersessions.
  EXPECT_EQ(*receipt, (ConsolidateReceipt{1, 3, 0, 2, 1}));
  EXPECT_EQ(edge_fts_rows("e1"), 1);  // ends in the future: still searchable
  // The end time at +01:00 is 2000-12-31T23:00:00Z, in the past, so e2's search row goes.
  EXPECT_EQ(edge_fts_rows("e2"), 0);
  // The merged edge loses its search row as well.
  EXPECT_EQ(edge_fts_rows("e3"), 0);
  EXPECT_EQ(current("e2"), 1);  // invalidated edges stay current
}

TEST_F(Consolidate, BadVerdictsRollTheClusterBack) {
  write_cluster(false);
  const json keep_all = {{"verdicts", {verdict("e1", "keep"), verdict("e2", "keep"), verdict("e3", "keep")}}};
  // Keeping every edge needs no cursor, so `before` below still equals the cursor that
  // write_cluster left.
  ASSERT_EQ(*consolidate(json::array({keep_all}), {{"s", "likes"}}), (ConsolidateReceipt{1, 3, 3, 0, 0}));
  // Each invalid reply after the first two puts a valid supersede of e2 first. Checking that e2 is
  // still current then shows that the whole cluster was rolled back, not just the offending
  // verdict. The cases are: no verdicts, verdicts that are not an array, a missing verdict for e3,
  // a duplicate verdict for e3, an unknown verdict word, an unknown edge ref, a non-string
  // verdict, a null t_invalid and an impossible date.
  const json bad[] = {
      json::object(),
      {{"verdicts", "keep"}},
      {{"verdicts", {verdict("e2", "supersede"), verdict("e1", "keep")}}},
      {{"verdicts", {verdict("e2", "supersede"), verdict("e1", "keep"), verdict("e3", "keep"), verdict("e3", "keep")}}},
      {{"verdicts", {verdict("e2", "supersede"), verdict("e1", "keep"), verdict("e3", "forget")}}},
      {{"verdicts", {verdict("e2", "supersede"), verdict("e1", "keep"), verdict("x9", "keep")}}},
      {{"verdicts", {verdict("e2", "supersede"), verdict("e1", "keep"), {{"edge_ref", "e3"}, {"verdict", 1}}}}},
      {{"verdicts",
        {verdict("e2", "supersede"), verdict("e1", "keep"),
         {{"edge_ref", "e3"}, {"verdict", "invalidate"}, {"t_invalid", nullptr}}}}},
      {{"verdicts",
        {verdict("e2", "supersede"), verdict("e1", "keep"),
         {{"edge_ref", "e3"}, {"verdict", "invalidate"}, {"t_invalid", "2024-02-30"}}}}},
  };
  const auto before = engine->last_write_cursor();
  for (const auto& result : bad) {
    auto got = consolidate(json::array({result}), {{"s", "likes"}});
    ASSERT_FALSE(got.has_value()) << result.dump();
    EXPECT_EQ(got.error().code(), ErrorCode::ConsolidatorError) << result.dump();
    EXPECT_EQ(current("e2"), 1) << result.dump();
  }
  EXPECT_EQ(engine->last_write_cursor(), before);  // no cursor was spent on a rolled-back cluster
  EXPECT_EQ(projection_cursor(), static_cast<int64_t>(before));

  // No axes: handshake only. A child that refuses consolidation: ConsolidatorError.
  EXPECT_EQ(*consolidate(json::array(), {}), ConsolidateReceipt{});
  // The handshake offers only the "extract" task, so consolidation is refused before any cluster
  // is sent.
  auto refused = engine->consolidate_with_provider(
      fake_provider(dir, "ready_raw",
                    R"({"type":"ready","protocol":"korvane.consolidate.v1","schema_version":1,"supported_tasks":["extract"]})"),
      {{"s", "likes"}});
  EXPECT_EQ(refused.error().code(), ErrorCode::ConsolidatorError);
}

}  // namespace
}  // namespace korvane
