// A file that a build before the decoded JSON text left: its full-text rows hold the bodies
// as written ("alpha\nbravo" indexes "nbravo") and its vectors were embedded from them.
// The first open by this build indexes and embeds the bodies' text; the vector rows keep
// serving until they are replaced, and keep their time. An older build then refuses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "engine/projection/vector_bytes.h"
#include "engine/projection/vector_enrolment.h"
#include "engine/projection/vector_table.h"
#include "engine/search/search_hit.h"
#include "engine/store/open_probes.h"
#include "platform/text/json_unescape.h"
#include "schema/migration_runner.h"
#include "support/projection_fixture.h"

namespace korvane::testing {
namespace {

constexpr uint32_t kDim = 16;

// The fake embedder that keeps the texts it was given.
class RecordingEmbedder : public FakeEmbedder {
 public:
  RecordingEmbedder() : FakeEmbedder(kDim) {}
  std::expected<Vector, EmbedderError> embed(std::string_view text) const override {
    {
      std::lock_guard lock(mutex_);
      texts_.insert(std::string(text));
    }
    return FakeEmbedder::embed(text);
  }
  std::set<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    texts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::set<std::string> texts_;
};

class JsonTextUpgrade : public ProjectionTest {
 protected:
  std::vector<float> stored_vector(int64_t rowid) {
    auto conn = connect();
    auto stmt = conn.prepare("SELECT embedding FROM vector_default WHERE rowid = ?1");
    EXPECT_TRUE(stmt.has_value() && stmt->bind_all(rowid).has_value());
    if (!stmt || !stmt->step().value_or(false)) return {};
    return decode_vector_bytes(stmt->column_blob(0));
  }

  std::vector<float> embedded(const std::string& text) { return FakeEmbedder(kDim).embed(text).value(); }

  // What the older build wrote: each full-text row holds the body as written, and each
  // vector row the vector of that body (its time set back, so a new one shows).
  void as_an_older_build_left_it() {
    auto conn = connect();
    ASSERT_TRUE(conn.execute_batch(R"sql(
      UPDATE search_index SET body = (SELECT body FROM canonical_nodes c WHERE c.write_cursor = search_index.write_cursor);
      UPDATE search_index_v2 SET body = (SELECT body FROM canonical_nodes c
                                         WHERE c.write_cursor = search_index_v2.write_cursor);
      UPDATE search_index_edges SET body = (SELECT body FROM canonical_edges c
                                            WHERE c.write_cursor = search_index_edges.write_cursor);
    )sql"));
    for (const auto& [cursor, body] : bodies) {
      const auto bytes = encode_vector_bytes(embedded(body));
      const std::string kind = conn.query_text("SELECT kind FROM vector_default WHERE rowid = ?1", cursor)->value();
      const std::string source_type = resolve_source_type(kind).value();
      ASSERT_TRUE(delete_vector_row(conn, cursor).has_value());
      ASSERT_TRUE(insert_vector_row_if_absent(conn, {cursor, bytes, bytes, source_type, kind, 1000}).value());
    }
    ASSERT_TRUE(conn.execute_batch("PRAGMA user_version = 28"));
  }

  std::vector<uint64_t> cursors_matching(const std::string& query) {
    auto found = engine->search_text_only_view_with_limit(query, ReadView{}, 10);
    EXPECT_TRUE(found.has_value());
    std::vector<uint64_t> cursors;
    if (found) {
      for (const SearchHit& hit : found->results) cursors.push_back(hit.write_cursor);
    }
    std::sort(cursors.begin(), cursors.end());
    return cursors;
  }

  std::shared_ptr<RecordingEmbedder> embedder = std::make_shared<RecordingEmbedder>();
  std::map<int64_t, std::string> bodies;  // by write cursor
};

TEST_F(JsonTextUpgrade, TheFirstOpenIndexesAndEmbedsTheTextOfEscapedBodies) {
  open(embedder);
  enrol("note");
  const std::string escaped = R"({"text":"alpha\nbravo M\u00fcller"})";
  const std::string plain = R"({"text":"charlie delta"})";
  const std::string edge_body = R"({"fact":"echo\tfoxtrot"})";
  auto receipt = engine->write({make_node("note", escaped, "a"), make_node("note", plain, "b"),
                                make_edge("a", "b", edge_body)});
  ASSERT_TRUE(receipt.has_value());
  ASSERT_TRUE(engine->drain(60000).has_value());
  const auto& cursors = receipt->row_cursors;
  bodies = {{static_cast<int64_t>(cursors[0]), escaped},
            {static_cast<int64_t>(cursors[1]), plain},
            {static_cast<int64_t>(cursors[2]), edge_body}};
  engine->close();
  engine.reset();
  as_an_older_build_left_it();
  embedder->forget();

  open(embedder);
  EXPECT_EQ(report->schema_version_before, 28u);
  EXPECT_EQ(report->schema_version_after, 31u);
  // Found by its words at once, vectors or not.
  EXPECT_EQ(cursors_matching("bravo"), (std::vector<uint64_t>{cursors[0]}));
  EXPECT_EQ(cursors_matching("m\u00fcller"), (std::vector<uint64_t>{cursors[0]}));
  EXPECT_EQ(cursors_matching("foxtrot"), (std::vector<uint64_t>{cursors[2]}));
  ASSERT_TRUE(engine->drain(60000).has_value());
  const std::set<std::string> embedded_now = embedder->texts();
  for (const auto& [cursor, body] : bodies) {
    std::optional<std::string> decoded;
    const std::string text(text::json_text_of(body, decoded));
    EXPECT_EQ(stored_vector(cursor), embedded(text)) << body;
    // Only the escaped bodies were embedded again.
    EXPECT_EQ(embedded_now.contains(text), decoded.has_value()) << body;
  }
  // Their vector rows keep their time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default WHERE created_at = 1000"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_terminal WHERE state = 'up_to_date'"), 3);
  engine->close();
  engine.reset();

  // An older build, whose steps end at 28, refuses the file and leaves it as it is.
  const std::string bytes = read_file(db());
  {
    auto conn = connect();
    auto refused = schema::migrate_with_event_sink(conn, schema::migration_registry().first(28));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(std::get<IncompatibleSchemaVersion>(map_migration_error(refused.error())),
              (IncompatibleSchemaVersion{31, 28}));
  }
  EXPECT_EQ(read_file(db()), bytes);
}

}  // namespace
}  // namespace korvane::testing
