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

TEST_F(ProjectionTest, RealEncoderVectorsAreStoredAndKeepTheirMeaning) {
  const auto dir = shared_data_dir() / "models" / "all-MiniLM-L6-v2";
  auto embedder = MiniLmEmbedder::load(dir);
  if (!embedder) GTEST_SKIP() << "no model at " << dir;
  open(embedder);
  enrol("note");
  const std::vector<std::string> bodies = {"The cat sat on the mat.", "A kitten is sitting on a rug.",
                                           "Quarterly revenue grew by eight percent."};
  std::vector<PreparedWrite> items;
  for (const auto& body : bodies) items.push_back(make_node("note", body));
  auto written = engine->write(items);
  ASSERT_TRUE(written.has_value());
  ASSERT_TRUE(engine->drain(60000).has_value());

  std::vector<std::vector<float>> stored;
  auto conn = connect();
  auto rows = conn.prepare("SELECT embedding FROM vector_default ORDER BY rowid");
  while (*rows->step()) stored.push_back(decode_vector_bytes(rows->column_blob(0)));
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

}  // namespace
}  // namespace korvane::testing
