// The embedder profile check at open, the open-time recovery of the mean pin, and the
// running mean of the projection commit.
#include <gtest/gtest.h>

#include <random>

#include "engine/projection/embedder_profile.h"
#include "engine/projection/vector_bytes.h"
#include "support/projection_fixture.h"

namespace korvane::testing {
namespace {

// The accumulator returns nothing for the first 255 adds and the mean on the 256th; only the first
// two components count, so the trailing 99.0 is ignored. The first components 0..255 average to
// 127.5, and the constant 1.0 stays 1.0.
TEST(MeanAccumulator, YieldsTheMeanAtTheTwoHundredFiftySixthEmbedding) {
  MeanAccumulator acc(2);
  for (int i = 0; i < 255; ++i) {
    std::vector<float> v{static_cast<float>(i), 1.0f, 99.0f};  // longer than the dimension
    EXPECT_FALSE(acc.add(v).has_value());
  }
  std::vector<float> last{255.0f, 1.0f};
  auto mean = acc.add(last);
  ASSERT_TRUE(mean.has_value());
  EXPECT_EQ(*mean, (std::vector<float>{127.5f, 1.0f}));
  // The result takes the mean's length: {3,2,1} minus {1,1} gives {2,1}.
  EXPECT_EQ(subtract_mean(std::vector<float>{3, 2, 1}, std::vector<float>{1, 1}), (std::vector<float>{2, 1}));
}

class ProfileTest : public ProjectionTest {};

// The first open writes one profile row with the name, revision and dimension of the 8-dimensional
// "alpha"/"r1" embedder, and it pins no mean yet.
TEST_F(ProfileTest, TheFirstOpenStoresTheIdentityAndLaterOpensCompareIt) {
  open(std::make_shared<FakeEmbedder>(8, "alpha", "r1"));
  EXPECT_FALSE(report->embedder_mean_vec_pinned);
  EXPECT_EQ(text("SELECT name || '@' || revision || '/' || dimension FROM _korvane_embedder_profiles"), "alpha@r1/8");
  engine->close();

  struct Case {
    const char* name;
    EmbedderIdentity identity;
    size_t variant;  // index in EngineOpenError
  };
  // A different name or revision gives variant 4 and a different dimension alone gives variant 5;
  // when the name and the dimension both differ, variant 4 wins. The names are compared
  // case-sensitively ("Alpha").
  const std::vector<Case> cases = {
      {"other name", {"Alpha", "r1", 8}, 4},
      {"other revision", {"alpha", "r2", 8}, 4},
      {"other dimension", {"alpha", "r1", 16}, 5},
      {"other name and dimension", {"beta", "r1", 16}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto embedder = std::make_shared<FakeEmbedder>(c.identity.dimension, c.identity.name, c.identity.revision);
    auto opened = Engine::open_with_choice(db(), CustomEmbedderChoice{embedder});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().index(), c.variant);
  }
  // A stored mean of the wrong length is an identity mismatch with equal identities.
  exec("UPDATE _korvane_embedder_profiles SET mean_vec = x'00000000'");
  auto opened = Engine::open_with_choice(db(), CustomEmbedderChoice{std::make_shared<FakeEmbedder>(8, "alpha", "r1")});
  ASSERT_FALSE(opened.has_value());
  const auto* mismatch = std::get_if<EmbedderIdentityMismatch>(&opened.error());
  ASSERT_NE(mismatch, nullptr);
  // Equal names show that the mismatch comes from the mean's length, not from the identity.
  EXPECT_EQ(mismatch->stored_name, mismatch->supplied_name);
}

// Vector rows written directly, as a database that reached them without a pinned mean.
void insert_vector_rows(sql::Connection& conn, int n, uint32_t dimension) {
  // The fixed seed gives the same rows on every run, and centring the draws on 0.5 keeps the
  // column means away from zero.
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.5f, 1.0f);
  for (int i = 1; i <= n; ++i) {
    std::vector<float> v(dimension);
    for (float& x : v) x = normal(rng);
    auto bytes = encode_vector_bytes(v);
    // The binary column is quantized from the raw, uncentred vector, because these rows bypass the
    // engine's commit.
    auto ok = conn.execute("INSERT INTO vector_default(rowid, embedding, embedding_bin, source_type, kind, "
                           "created_at, status, live) VALUES(?1, ?2, vec_quantize_binary(?2), 'note', 'note', 7, '', 1)",
                           static_cast<int64_t>(i), bytes);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
  }
}

TEST_F(ProfileTest, OpenPinsTheMeanOnceTheTableHoldsTwoHundredFiftySixVectors) {
  // Each count gets a fresh database: 255 rows must leave the mean unpinned, and 256 must pin it.
  for (int rows : {255, 256}) {
    SCOPED_TRACE(rows);
    db_name = std::to_string(rows) + ".db";
    open(nullptr);  // the default identity, 384 dimensions
    engine->close();
    {
      auto conn = connect();
      insert_vector_rows(conn, rows, kDefaultEmbedderDimension);
    }
    open(nullptr);
    EXPECT_EQ(report->embedder_mean_vec_pinned, rows == 256);
    EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_embedder_profiles WHERE mean_vec IS NOT NULL"), rows == 256);
    EXPECT_TRUE(engine->embedder_events().empty());  // the recovery reports no event
    if (rows != 256) continue;
    auto conn = connect();
    auto mean = read_pinned_mean_vec(conn, kDefaultEmbedderDimension);
    ASSERT_TRUE(mean.has_value() && mean->has_value());
    auto stored = read_vector_embeddings(conn);
    ASSERT_TRUE(stored.has_value());
    // Sums are kept in double and divided by 256 so the first pinned component can be checked
    // against the true mean.
    std::vector<double> sums(kDefaultEmbedderDimension, 0.0);
    for (const auto& [rowid, blob] : *stored) {
      auto v = decode_vector_bytes(blob);
      for (size_t i = 0; i < v.size(); ++i) sums[i] += v[i];
    }
    EXPECT_FLOAT_EQ((**mean)[0], static_cast<float>(sums[0] / 256));
    auto row = conn.prepare("SELECT embedding, embedding_bin, created_at, source_type FROM vector_default "
                            "WHERE rowid = 17");
    ASSERT_TRUE(*row->step());
    // Once the mean is pinned, the binary column of an existing row must hold the quantization of
    // its centred vector, while created_at (7) and source_type ("note") stay as written.
    auto centred = encode_vector_bytes(subtract_mean(decode_vector_bytes(row->column_blob(0)), **mean));
    auto expected = conn.prepare("SELECT vec_quantize_binary(?1)");
    ASSERT_TRUE(expected->bind_blob(1, centred).has_value());
    ASSERT_TRUE(*expected->step());
    EXPECT_EQ(row->column_blob(1), expected->column_blob(0));
    EXPECT_EQ(row->column_int64(2), 7);
    EXPECT_EQ(row->column_text(3), "note");
  }
}

TEST_F(ProfileTest, AWronglySizedStoredEmbeddingFailsTheRecoveryAndChangesNothing) {
  open(nullptr);
  engine->close();
  {
    auto conn = connect();
    insert_vector_rows(conn, 256, kDefaultEmbedderDimension);
    ASSERT_TRUE(conn.execute_batch("UPDATE _korvane_embedder_profiles SET dimension = dimension").has_value());
    // The recovery is asked for dimension 8 while the stored embeddings have the default
    // dimension, so it must fail.
    auto result = recover_mean_vec_pin(conn, EmbedderIdentity(kDefaultEmbedderName, kDefaultEmbedderRevision, 8));
    EXPECT_FALSE(result.has_value());
  }
  // The failed recovery leaves the profile row's mean NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_embedder_profiles WHERE mean_vec IS NULL"), 1);
}

}  // namespace
}  // namespace korvane::testing
