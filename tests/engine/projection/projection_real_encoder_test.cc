// The projection runtime on real weights: all-MiniLM-L6-v2 behind the Embedder
// interface. Skipped when the shared model folder is absent.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/projection/vector_bytes.h"
#include "support/projection_fixture.h"
#include "tests/support/minilm_embedder.h"

namespace korvane::testing {
namespace {

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

class RealEncoder : public ProjectionTest {
 protected:
  void SetUp() override {
    const auto dir = shared_data_dir() / "models" / "all-MiniLM-L6-v2";
    auto embedder = MiniLmEmbedder::load(dir);
    if (!embedder) GTEST_SKIP() << "no model at " << dir;
    open(embedder);
    enrol("note");
  }

  // Writes the items, waits for their vectors and returns every stored vector, in cursor
  // order.
  std::vector<std::vector<float>> embedded(const std::vector<PreparedWrite>& items) {
    EXPECT_TRUE(engine->write(items).has_value());
    EXPECT_TRUE(engine->drain(60000).has_value());
    std::vector<std::vector<float>> stored;
    auto conn = connect();
    auto rows = conn.prepare("SELECT embedding FROM vector_default ORDER BY rowid");
    while (*rows->step()) stored.push_back(decode_vector_bytes(rows->column_blob(0)));
    return stored;
  }
};

TEST_F(RealEncoder, VectorsAreStoredAndKeepTheirMeaning) {
  const std::vector<std::string> bodies = {"The cat sat on the mat.", "A kitten is sitting on a rug.",
                                           "Quarterly revenue grew by eight percent."};
  std::vector<PreparedWrite> items;
  for (const auto& body : bodies) items.push_back(make_node("note", body));
  const auto stored = embedded(items);
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& v : stored) {
    ASSERT_EQ(v.size(), 384u);
    EXPECT_NEAR(std::sqrt(dot(v, v)), 1.0f, 1e-4);
  }
  EXPECT_GT(dot(stored[0], stored[1]), dot(stored[0], stored[2]) + 0.2f);
  // The engine's direct embedding is the stored vector.
  auto direct = engine->embed_text(bodies[0]);
  ASSERT_TRUE(direct.has_value());
  EXPECT_NEAR(dot(*direct, stored[0]), 1.0f, 1e-5);
}

// A body written by json.dumps escapes its line breaks and every non-ASCII character; the
// same body written with ensure_ascii=False escapes only the line breaks. The embedder
// reads the text both hold, so both get one vector: the vector of that text, for a node
// and for an edge alike.
TEST_F(RealEncoder, EscapedAndUnescapedJsonOfOneTextGetOneVector) {
  const std::string text =
      "Frau M\u00fcller kauft K\u00e4se in \u041c\u043e\u0441\u043a\u0432\u0430 im caf\u00e9.\nDann f\u00e4hrt sie heim.";
  const std::string escaped = R"({"text": "Frau M\u00fcller kauft K\u00e4se in \u041c\u043e\u0441\u043a\u0432\u0430 )"
                              R"(im caf\u00e9.\nDann f\u00e4hrt sie heim."})";
  const std::string unescaped = "{\"text\": \"Frau M\u00fcller kauft K\u00e4se in \u041c\u043e\u0441\u043a\u0432\u0430 "
                                "im caf\u00e9.\\nDann f\u00e4hrt sie heim.\"}";
  const auto stored =
      embedded({make_node("note", escaped), make_node("note", unescaped), make_edge("a", "b", escaped)});
  ASSERT_EQ(stored.size(), 3u);
  auto of_text = engine->embed_text("{\"text\": \"" + text + "\"}");
  ASSERT_TRUE(of_text.has_value());
  for (const auto& v : stored) EXPECT_NEAR(dot(v, *of_text), 1.0f, 1e-5);
}

// The workers embed one text per call on a thread of their own, side by side, by default,
// and a batch per call with KORVANE_PROJECTION_BATCH=1: the stored vectors are the same
// bits either way, and the bits of the engine's own embedding of each text on the whole
// compute pool.
TEST_F(RealEncoder, OneByOneSideBySideAndInBatchesGiveTheSameBits) {
  std::vector<PreparedWrite> items;
  std::vector<std::string> bodies;
  for (int i = 0; i < 40; ++i) {
    bodies.push_back("Note " + std::to_string(i) + ": the cache of node " + std::to_string(i % 7) +
                     std::string(static_cast<size_t>(i % 5) * 3, '!') + " was warmed after the deploy " +
                     (i % 2 ? "on Monday." : "of the second region, which took longer than planned."));
    items.push_back(make_node("note", bodies.back()));
  }
  const auto one_by_one = embedded(items);
  ASSERT_EQ(one_by_one.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto direct = engine->embed_text(bodies[i]);
    ASSERT_TRUE(direct.has_value());
    EXPECT_TRUE(encode_vector_bytes(*direct) == encode_vector_bytes(one_by_one[i])) << bodies[i];
  }
  ::setenv("KORVANE_PROJECTION_BATCH", "1", 1);
  db_name = "batch.db";
  open(MiniLmEmbedder::load(shared_data_dir() / "models" / "all-MiniLM-L6-v2"));
  ::unsetenv("KORVANE_PROJECTION_BATCH");
  enrol("note");
  const auto batched = embedded(items);
  ASSERT_EQ(batched.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_TRUE(encode_vector_bytes(batched[i]) == encode_vector_bytes(one_by_one[i])) << bodies[i];
  }
}

}  // namespace
}  // namespace korvane::testing
