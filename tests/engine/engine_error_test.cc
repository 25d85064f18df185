/*
 * Pins the engine's error naming and payloads: which SQLite codes sqlite_code_name names, the code
 * name of each ErrorCode variant in order, the data carried by the error factory functions, and
 * how a Corruption's kind, hint and documentation anchor follow from its open stage.
 */
#include "engine/engine_error.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(SqliteCodeName, NamesEveryPrimaryCodeAndNothingElse) {
  // Only primary codes named here are mapped; gaps such as 16, 22 and 27 to 30, the results 100
  // and 101, negatives and extended codes give SQLITE_UNKNOWN, e.g. 261 is 256+5 yet is not named
  // SQLITE_BUSY, so the code is not masked to its low byte.
  const std::pair<int, std::string_view> cases[] = {
      {0, "SQLITE_UNKNOWN"},     {1, "SQLITE_UNKNOWN"},     {2, "SQLITE_UNKNOWN"},    {3, "SQLITE_PERM"},
      {4, "SQLITE_ABORT"},       {5, "SQLITE_BUSY"},        {6, "SQLITE_LOCKED"},     {7, "SQLITE_NOMEM"},
      {8, "SQLITE_READONLY"},    {9, "SQLITE_INTERRUPT"},   {10, "SQLITE_IOERR"},     {11, "SQLITE_CORRUPT"},
      {12, "SQLITE_NOTFOUND"},   {13, "SQLITE_FULL"},       {14, "SQLITE_CANTOPEN"},  {15, "SQLITE_PROTOCOL"},
      {16, "SQLITE_UNKNOWN"},    {17, "SQLITE_SCHEMA"},     {18, "SQLITE_TOOBIG"},    {19, "SQLITE_CONSTRAINT"},
      {20, "SQLITE_MISMATCH"},   {21, "SQLITE_MISUSE"},     {22, "SQLITE_UNKNOWN"},   {23, "SQLITE_AUTH"},
      {24, "SQLITE_UNKNOWN"},    {25, "SQLITE_RANGE"},      {26, "SQLITE_NOTADB"},    {27, "SQLITE_UNKNOWN"},
      {28, "SQLITE_UNKNOWN"},    {29, "SQLITE_UNKNOWN"},    {30, "SQLITE_UNKNOWN"},   {100, "SQLITE_UNKNOWN"},
      {101, "SQLITE_UNKNOWN"},   {261, "SQLITE_UNKNOWN"},   {517, "SQLITE_UNKNOWN"},  {2067, "SQLITE_UNKNOWN"},
      {-1, "SQLITE_UNKNOWN"},
  };
  for (auto [code, name] : cases) EXPECT_EQ(sqlite_code_name(code), name) << "code " << code;
}

TEST(EngineErrorCodeName, EqualsTheVariantNameAtItsPosition) {
  const std::string_view names[] = {
      "StorageError", "ProjectionError", "VectorError", "EmbedderError", "EmbedderNotConfiguredError",
      "RerankerDevicePolicyError", "EmbedderRequiredError", "KindNotVectorIndexedError",
      "EmbedderDimensionMismatchError", "SchedulerError", "OpStoreError", "WriteValidationError",
      "SchemaValidationError", "OverloadedError", "ClosingError", "ExtractorError", "ConsolidatorError",
      "InvalidFilterError", "InvalidArgumentError", "VectorEquivalenceMismatchError", "IllegalTransitionError",
      "NotLifecycleAddressableError", "ErasureIncompleteError", "ProjectionDestructiveError",
      "InterruptedError", "CorruptionError"};
  // The list must have exactly kEngineErrorVariants entries, so adding a variant fails here until
  // its name is appended in ErrorCode order.
  ASSERT_EQ(std::size(names), kEngineErrorVariants);
  for (size_t i = 0; i < kEngineErrorVariants; ++i) {
    EXPECT_EQ(EngineError(static_cast<ErrorCode>(i)).code_name(), names[i]);
  }
  // The name table's size is pinned at 50, separately from the variant count.
  EXPECT_EQ(code_name_table().size(), 50u);
}

TEST(EngineError, PayloadsTravelWithTheirVariant) {
  auto transition = EngineError::illegal_transition(LifecycleState::Pending, LifecycleState::Purged);
  ASSERT_NE(transition.get<IllegalTransition>(), nullptr);
  // From Pending, the illegal move to Purged carries the legal targets Active then Deleted, in
  // that order.
  EXPECT_EQ(transition.get<IllegalTransition>()->legal,
            (std::vector{LifecycleState::Active, LifecycleState::Deleted}));
  EXPECT_EQ(EngineError::invalid_argument("bad limit").text(), "bad limit");
  // The second argument, 8, is read back as the supplied dimension.
  EXPECT_EQ(EngineError::dimension_mismatch(384, 8).get<DimensionPair>()->supplied, 8u);
  // A storage error built without text has an empty text.
  EXPECT_EQ(EngineError::storage().text(), "");
}

TEST(Corruption, KindHintAndAnchorFollowTheStage) {
  struct Case {
    OpenStage stage;
    CorruptionKind kind;
    std::string_view hint, anchor;
  };
  const Case cases[] = {
      {OpenStage::WalReplay, CorruptionKind::WalReplayFailure, "E_CORRUPT_WAL_REPLAY",
       "design/recovery.md#wal-replay-failures"},
      {OpenStage::HeaderProbe, CorruptionKind::HeaderMalformed, "E_CORRUPT_HEADER",
       "design/recovery.md#header-malformed"},
      {OpenStage::SchemaProbe, CorruptionKind::SchemaInconsistent, "E_CORRUPT_SCHEMA",
       "design/recovery.md#schema-inconsistent"},
      {OpenStage::EmbedderIdentity, CorruptionKind::EmbedderIdentityDrift, "E_CORRUPT_EMBEDDER_IDENTITY",
       "design/recovery.md#embedder-identity-drift"},
  };
  for (const Case& c : cases) {
    // The SQLite code 26 is passed through unchanged for every stage.
    Corruption corruption = Corruption::of_stage(c.stage, 26);
    EXPECT_EQ(corruption.kind, c.kind);
    EXPECT_EQ(corruption.recovery_hint_code, c.hint);
    EXPECT_EQ(corruption.doc_anchor, c.anchor);
    EXPECT_EQ(corruption.sqlite_code, 26);
  }
  EXPECT_EQ(open_stage_name(OpenStage::WalReplay), "WalReplay");
  EXPECT_EQ(corruption_kind_name(CorruptionKind::EmbedderIdentityDrift), "EmbedderIdentityDrift");
}

}  // namespace
}  // namespace korvane
