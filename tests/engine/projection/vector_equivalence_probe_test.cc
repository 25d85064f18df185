/*
 * Tests the vector-equivalence probe, which checks whether the current embedder still reproduces a
 * stored baseline of reference vectors for a fixed probe fixture. On first use
 * run_vector_equivalence_probe embeds every probe and stores the references and a fingerprint in
 * _korvane_open_state; later runs skip embedding while the stored fingerprint matches, and
 * otherwise re-embed and compare, returning a verdict with a refusal text and a dense_disabled
 * flag. DriftingEmbedder wraps the fake embedder so a test can shift chosen probes, make one fail
 * and count calls. The last test drives the probe through engine open and checks that a refusal
 * disables the dense arm for the engine's life.
 */
#include "engine/projection/vector_equivalence_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "support/derived_rows_fixture.h"
#include "engine/projection/vector_bytes.h"
#include "engine/projection/vector_probe_fixture.h"
#include "support/engine_fixture.h"
#include "support/fake_embedder.h"

namespace korvane {
namespace {

using testing::DerivedRowsTest;
using testing::FakeEmbedder;

// The fake embedder, except that the vectors of chosen texts are moved by a fixed amount
// in one component whose sign the move cannot change.
class DriftingEmbedder : public Embedder {
 public:
  // The defaults give two instances built alike the same identity, so a new instance can be
  // checked against a baseline stored by another.
  explicit DriftingEmbedder(uint32_t dimension = 8, std::string name = "fake-embedder")
      : inner_(dimension, std::move(name)) {}
  EmbedderIdentity identity() const override { return inner_.identity(); }
  std::expected<Vector, EmbedderError> embed(std::string_view text) const override {
    // Counts every call, failed ones included, so a test can tell a fingerprint skip (0 calls)
    // from a full re-embed (45 calls).
    calls.fetch_add(1);
    auto vector = inner_.embed(text);
    auto drift = drift_.find(std::string(text));
    if (vector && drift != drift_.end()) {
      for (float& v : *vector) {
        // Moves only the first component whose magnitude exceeds 0.01, and always away from zero,
        // so its sign and the sign bits stay the same while the un-centred distance grows.
        if (std::abs(v) > 0.01f) {
          v += v > 0 ? drift->second : -drift->second;
          break;
        }
      }
    }
    // The failure check runs after the drift, so a drifted text can also be made to fail.
    if (vector && fail_text && *fail_text == text) return std::unexpected(EmbedderError::failed("broken"));
    return vector;
  }
  // Keyed by exact probe text; a text missing from the map embeds unchanged.
  std::map<std::string, float> drift_;
  std::optional<std::string> fail_text;
  // Mutable so the const embed can count, atomic so reads from the test thread stay well defined
  // if embed runs on another thread.
  mutable std::atomic<uint64_t> calls{0};

 private:
  FakeEmbedder inner_;
};

const std::vector<std::string>& probes() {
  // Split once and cached in a function-local static, so every test sees the same 45 probes in the
  // same order.
  static const std::vector<std::string> all = split_probe_fixture(vector_probe_fixture());
  return all;
}

TEST(ProbeFixture, HasFortyFiveProbesInSevenGroups) {
  const std::string_view fixture = vector_probe_fixture();
  // 71 lines yield 45 probes, so the remaining 26 are lines the splitter drops.
  EXPECT_EQ(std::count(fixture.begin(), fixture.end(), '\n'), 71);
  EXPECT_EQ(fixture.back(), '\n');
  ASSERT_EQ(probes().size(), 45u);
  EXPECT_EQ(probes()[0], "memory");
  EXPECT_GT(probes()[44].size(), 2000u);  // near the token limit
  // Blank lines and lines starting with # after leading whitespace are dropped; leading spaces are
  // kept and trailing whitespace and \r are stripped.
  EXPECT_EQ(split_probe_fixture("  # comment\r\n\t\n  kept lead  \r\nlast\r"),
            (std::vector<std::string>{"  kept lead", "last"}));
}

TEST(ProbeFixture, DistancesAreWrittenWithThreeDecimalsAndABareExponent) {
  // The mantissa is rounded to three decimals and the exponent has no plus sign or padding:
  // 0.012345 becomes 1.235e-2 and 0 becomes 0.000e0.
  const std::pair<float, const char*> cases[] = {
      {1e-5f, "1.000e-5"}, {0.0f, "0.000e0"}, {0.012345f, "1.235e-2"}, {123.4f, "1.234e2"}, {2.5f, "2.500e0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(format_probe_distance(value), text);
}

class ProbeTest : public DerivedRowsTest {
 protected:
  ProbeVerdict probe(const std::shared_ptr<DriftingEmbedder>& embedder, bool declared = true,
                     bool mean_pinned = false) {
    // Passes the embedder's own identity, so the baseline is stored and checked under that
    // identity unless a test edits the stored rows.
    return run_vector_equivalence_probe(conn(), embedder, embedder->identity(), mean_pinned, declared);
  }
  std::optional<std::string> stored_fingerprint() {
    return text("SELECT value FROM _korvane_open_state WHERE key = 'vector_equivalence_verified_fingerprint'");
  }
  // Enrols one vector kind under the default profile, the state in which baseline damage and
  // embedder failures become refusals.
  void enrol_a_kind() { exec("INSERT INTO _korvane_vector_kinds(kind, profile, created_at) VALUES('note', 'default', 0)"); }
  std::shared_ptr<DriftingEmbedder> embedder = std::make_shared<DriftingEmbedder>();
};

TEST_F(ProbeTest, NothingToVerifyWithoutAnEmbedderOrADenseArm) {
  enrol_a_kind();
  // With no embedder there is nothing to compare, so even an enrolled kind leaves the dense arm
  // enabled.
  ProbeVerdict none = run_vector_equivalence_probe(conn(), nullptr, embedder->identity(), false, true);
  EXPECT_FALSE(none.dense_disabled);
  exec("DELETE FROM _korvane_vector_kinds");
  // With no kinds and no declared projection the probe does no work: no embed calls and no
  // baseline rows.
  ProbeVerdict unused = probe(embedder, /*declared=*/false);
  EXPECT_FALSE(unused.refusal);
  EXPECT_EQ(embedder->calls, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_embed_probe"), 0);
}

TEST_F(ProbeTest, FirstUseStoresTheBaselineAndLaterOpensSkipByFingerprint) {
  ProbeVerdict first = probe(embedder);
  EXPECT_FALSE(first.refusal) << *first.refusal;
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_embed_probe"), 45);
  // Ordinals run from 0 to 44: 0 + 44 * 100 = 4400 checks both ends in one query.
  EXPECT_EQ(count("SELECT MIN(probe_ordinal) + MAX(probe_ordinal) * 100 FROM _korvane_embed_probe"), 4400);
  auto fingerprint = stored_fingerprint();
  ASSERT_TRUE(fingerprint);
  auto references = read_probe_references(conn()).value();
  // The fingerprint covers the identity, the mean (none here), the fixture text and the stored
  // references, so a change to any of them forces a new comparison.
  EXPECT_EQ(*fingerprint, probe_fingerprint(embedder->identity(), std::nullopt, vector_probe_fixture(), references));
  EXPECT_EQ(fingerprint->size(), 64u);

  // A fresh embedder with the same identity and no drift.
  auto again = std::make_shared<DriftingEmbedder>();
  EXPECT_FALSE(probe(again).refusal);
  EXPECT_EQ(again->calls, 0u);  // the fingerprint matched

  // Another mean gives another fingerprint: the comparison runs again, and passes.
  EXPECT_NE(probe_fingerprint(embedder->identity(), std::vector<float>(8, 0.1f), vector_probe_fixture(), references),
            *fingerprint);
  // Clearing the open state forgets the fingerprint, so the next probe re-embeds all 45 probes
  // and, on passing, stores the same fingerprint again.
  exec("DELETE FROM _korvane_open_state");
  EXPECT_FALSE(probe(again).refusal);
  EXPECT_EQ(again->calls, 45u);
  EXPECT_EQ(stored_fingerprint(), fingerprint);
}

TEST_F(ProbeTest, ADriftBeyondEpsilonRefusesNamingP2AndTheWorstProbe) {
  ASSERT_FALSE(probe(embedder).refusal);
  exec("DELETE FROM _korvane_open_state");
  auto drifting = std::make_shared<DriftingEmbedder>();
  // Drifts of 5e-5 on probe 3 and 2e-5 on probe 7 both exceed the 1e-5 epsilon; probe 3's is
  // larger, so it is named as the worst.
  drifting->drift_[probes()[3]] = 5e-5f;
  drifting->drift_[probes()[7]] = 2e-5f;
  ProbeVerdict verdict = probe(drifting);
  ASSERT_TRUE(verdict.refusal);
  EXPECT_TRUE(verdict.dense_disabled);
  // The drift never flips a sign, so P1 reports zero flips and the refusal comes from the P2
  // distance.
  EXPECT_TRUE(verdict.refusal->starts_with("P1 mean-centered embedding_bin flips=0 (floor=0), P2 max un-centered "
                                           "L2="))
      << *verdict.refusal;
  EXPECT_TRUE(verdict.refusal->ends_with("e-5 (epsilon=1.000e-5); worst probe \"" + probes()[3] + "\""))
      << *verdict.refusal;

  // A drift below epsilon passes; exactly the stored vectors pass too.
  auto slight = std::make_shared<DriftingEmbedder>();
  // 5e-6 is half the epsilon, so this comparison passes.
  slight->drift_[probes()[3]] = 5e-6f;
  EXPECT_FALSE(probe(slight).refusal);
}

TEST_F(ProbeTest, DamagedBaselinesAreRefusedAndForgetTheFingerprintWhenVectorsExist) {
  ASSERT_FALSE(probe(embedder).refusal);
  enrol_a_kind();
  struct Case {
    const char* damage;
    std::string refusal;
  };
  const Case cases[] = {
      {"UPDATE _korvane_embed_probe SET probe_text = 'edited' WHERE probe_ordinal = 4",
       "probe reference 4 text does not match the committed fixture; the stored baseline is tampered or corrupt "
       "\u2014 cannot verify the dense arm (refused)"},
      {"DELETE FROM _korvane_embed_probe WHERE probe_ordinal = 44",
       "the probe reference table has 44 rows but the committed fixture defines 45; the stored baseline is "
       "incomplete or corrupt \u2014 cannot verify the dense arm (refused)"},
      {"UPDATE _korvane_embed_probe SET probe_ordinal = 50 WHERE probe_ordinal = 2",
       "probe reference ordinals are non-contiguous (row 2 carries ordinal 3); the stored baseline is corrupt "
       "\u2014 cannot verify the dense arm (refused)"},
      {"UPDATE _korvane_embed_probe SET reference_vec = substr(reference_vec, 1, 28), dim = 7 WHERE probe_ordinal = 0",
       "probe reference 0 is malformed (len 28 != 32); cannot verify the dense arm (refused)"},
      {"UPDATE _korvane_embed_probe SET embedder_revision = 'r0' WHERE probe_ordinal = 1",
       "probe reference 1 was captured under embedder fake-embedder/r0/dim=8 but the current embedder is "
       "fake-embedder/r1/dim=8; the stored baseline does not match \u2014 cannot verify the dense arm (refused)"},
  };
  // A copy of the intact baseline lets each case start from undamaged references.
  const std::string pristine = "CREATE TEMP TABLE pristine AS SELECT * FROM _korvane_embed_probe";
  exec(pristine);
  for (const Case& c : cases) {
    exec("DELETE FROM _korvane_embed_probe; INSERT INTO _korvane_embed_probe SELECT * FROM pristine");
    // The previous case forgot the fingerprint, so this run compares against the restored
    // references and stores it again.
    ASSERT_FALSE(probe(embedder).refusal);  // the fingerprint is stored again
    ASSERT_TRUE(stored_fingerprint());
    exec(c.damage);
    ProbeVerdict verdict = probe(embedder);
    EXPECT_EQ(verdict.refusal, c.refusal);
    // Each refusal also deletes the stored fingerprint, so a later run compares again instead of
    // skipping.
    EXPECT_FALSE(stored_fingerprint()) << c.damage;
  }
}

TEST_F(ProbeTest, EmbedderFailuresAndAMissingMeanAreRefusals) {
  enrol_a_kind();
  embedder->fail_text = probes()[2];
  EXPECT_EQ(probe(embedder).refusal,
            "embedder failed to produce a reference vector for probe 2; cannot establish a vector-equivalence "
            "baseline (dense arm refused)");
  // A failure while capturing the baseline leaves no partial reference rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_embed_probe"), 0);

  // With vector kinds and no baseline, the baseline is stored and checked at once.
  embedder->fail_text.reset();
  ASSERT_FALSE(probe(embedder).refusal);
  exec("DELETE FROM _korvane_open_state");
  // Probe 5 now fails while re-embedding against a stored baseline, which gives a different
  // refusal from a failure during capture.
  embedder->fail_text = probes()[5];
  EXPECT_EQ(probe(embedder).refusal,
            "embedder failed/panicked re-embedding probe 5; cannot verify the dense arm (refused)");

  // The baseline is cleared and a profile row is added under the default name, so the pinned-mean
  // run below has no mean_vec to centre with.
  auto default_named = std::make_shared<DriftingEmbedder>(8, std::string(kDefaultEmbedderName));
  exec("DELETE FROM _korvane_embed_probe");
  exec("INSERT INTO _korvane_embedder_profiles(profile, name, revision, dimension) VALUES('default', '" +
       std::string(kDefaultEmbedderName) + "', 'r1', 8)");
  // With mean_pinned true and no stored mean the probe refuses before it can check the sign-bit
  // flips.
  EXPECT_EQ(probe(default_named, true, /*mean_pinned=*/true).refusal,
            "mean-centering is required and pinned but mean_vec is absent; cannot verify P1 (dense arm refused)");
}

class ProbeAtOpen : public testing::EngineTest {
 protected:
  // Left empty so the fixture opens no engine of its own; each test opens through reopen with its
  // chosen embedder.
  void SetUp() override {}  // every open here brings its own embedder
};

TEST_F(ProbeAtOpen, ARefusalDisablesTheDenseArmForTheEnginesLife) {
  auto embedder = std::make_shared<DriftingEmbedder>();
  reopen(CustomEmbedderChoice{embedder});
  ProjectionSpec topic;
  topic.name = "topic";
  topic.roles = {ProjectionRole::Searchable};
  // A vector target on a searchable projection declares the dense arm, which later opens then have
  // to verify.
  topic.vector = VectorTarget{};
  ASSERT_TRUE(engine->configure_projections({topic}, {}));
  ASSERT_TRUE(write({testing::make_node("note", R"({"topic":"a"})")}));
  // Waits for the projection work to finish before the engine is reopened.
  ASSERT_TRUE(engine->drain(30000));

  reopen(CustomEmbedderChoice{embedder});  // the first open with a declared projection stores the baseline
  EXPECT_FALSE(report->dense_disabled);
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_embed_probe"), 45);

  auto drifting = std::make_shared<DriftingEmbedder>();
  // 1e-3 is far beyond the epsilon, and probe 0 is the text "memory" that the reason must name.
  drifting->drift_[probes()[0]] = 1e-3f;
  engine->close();
  {
    auto conn = open_managed_connection(dir.file("mem.db"));
    // Removes only the fingerprint, so the next open must re-embed and compare instead of
    // skipping.
    ASSERT_TRUE(conn->execute("DELETE FROM _korvane_open_state WHERE key = 'vector_equivalence_verified_fingerprint'"));
  }
  reopen(CustomEmbedderChoice{drifting});
  EXPECT_TRUE(report->dense_disabled);
  ASSERT_TRUE(report->dense_disabled_reason);
  EXPECT_NE(report->dense_disabled_reason->find("worst probe \"memory\""), std::string::npos);
  EXPECT_TRUE(engine->dense_disabled());
  // The engine keeps the same reason the open report carried.
  EXPECT_EQ(engine->dense_disabled_reason(), report->dense_disabled_reason);
  auto status = engine->read_projection_status().value();
  EXPECT_EQ(status.runtime_unavailability_reason, RuntimeUnavailabilityReason::VectorEquivalenceDisabled);
  // The runtime has no embedder: a new row of an enrolled kind is not embedded.
  const uint64_t calls = drifting->calls;
  ASSERT_TRUE(write({testing::make_node("note", R"({"topic":"b"})")}));
  // The pause gives any background embedding time to run, so an unchanged call count shows that
  // none was attempted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(drifting->calls, calls);
}

}  // namespace
}  // namespace korvane
