// Node lifecycle transitions through the engine: the move table, the id spaces, the
// stored reason, the attribute rows that follow the state, and what a failure leaves.
#include <gtest/gtest.h>

#include "engine/projection/projection_registry.h"
#include "support/engine_fixture.h"

namespace korvane::testing {
namespace {

using S = LifecycleState;

class TransitionTest : public EngineTest {
 protected:
  // Writes one live note under the given logical id, with a body carrying "title" and "tag" and
  // active state unless told otherwise.
  void write_node(const std::string& logical_id, const std::string& body = R"({"title":"t","tag":"x"})",
                  InitialState state = InitialState::Active) {
    NodeWrite node = make_node("note", body, logical_id);
    node.state = state;
    ASSERT_TRUE(write({node}).has_value());
  }
  // Declares a filterable and searchable projection "tag", optionally at a nested source.
  void declare_tag(std::optional<std::vector<std::string>> source = std::nullopt) {
    // Stores the projection through the engine's writer connection. A failed persist is reported
    // as StorageError.
    StoredProjection stored;
    stored.roles = {ProjectionRole::Filterable, ProjectionRole::Searchable};
    stored.fts_declared = true;
    stored.source = std::move(source);
    auto done = engine->with_writer<void>([&](sql::Connection& conn) -> Result<void> {
      if (!persist_projection_row(conn, "tag", stored)) return fail(ErrorCode::StorageError);
      return {};
    });
    ASSERT_TRUE(done.has_value());
  }
  std::string state_of(const std::string& logical_id) {
    // Reads only the live version. The text helper renders SQL NULL as "<null>".
    return text("SELECT state FROM canonical_nodes WHERE logical_id = '" + logical_id + "' AND superseded_at IS NULL");
  }
};

TEST_F(TransitionTest, EveryMoveOfTheStateTable) {
  struct Case {
    InitialState created;
    bool delete_first;  // reach "deleted" through a transition
    S from;
  };
  // Deleted cannot be created directly, so the third row reaches it through a transition first.
  const Case cases[] = {{InitialState::Pending, false, S::Pending},
                        {InitialState::Active, false, S::Active},
                        {InitialState::Active, true, S::Deleted}};
  int n = 0;
  for (const Case& c : cases) {
    for (S to : {S::Pending, S::Active, S::Deleted, S::Purged}) {
      // A fresh node for each pair keeps one move from changing the start state of another.
      const std::string id = "node-" + std::to_string(n++);
      write_node(id, R"({"title":"t"})", c.created);
      if (c.delete_first) {
        ASSERT_TRUE(engine->transition(id, S::Deleted, std::nullopt).has_value());
      }
      // The expected outcome comes from legal_next_states, so every pair of states is checked
      // against that table.
      const auto legal = legal_next_states(c.from);
      const bool allowed = std::find(legal.begin(), legal.end(), to) != legal.end();
      const uint64_t admin_before = engine->counters().admin_ops;
      auto moved = engine->transition(id, to, std::nullopt);
      SCOPED_TRACE(std::string(lifecycle_state_word(c.from)) + " -> " + std::string(lifecycle_state_word(to)));
      if (allowed) {
        ASSERT_TRUE(moved.has_value());
        EXPECT_EQ(state_of(id), lifecycle_state_word(to));
        EXPECT_EQ(engine->counters().admin_ops, admin_before + 1);
      } else {
        ASSERT_FALSE(moved.has_value());
        ASSERT_EQ(moved.error().code(), ErrorCode::IllegalTransitionError);
        // A refusal carries from, to and the legal list, and changes neither the state nor
        // admin_ops.
        EXPECT_EQ(*moved.error().get<IllegalTransition>(), (IllegalTransition{c.from, to, legal}));
        EXPECT_EQ(state_of(id), lifecycle_state_word(c.from));
        EXPECT_EQ(engine->counters().admin_ops, admin_before);
      }
    }
  }
}

TEST_F(TransitionTest, IdSpacesAndMissingNodes) {
  write_node("n1");
  // The prefix "l:" addresses the logical id space, so "l:n1" and "n1" name the same node.
  ASSERT_TRUE(engine->transition("l:n1", S::Deleted, std::nullopt).has_value());
  EXPECT_EQ(state_of("n1"), "deleted");
  ASSERT_TRUE(engine->transition("n1", S::Active, std::nullopt).has_value());

  // Content and passage ids can never take a transition, and the error names the space.
  for (auto [id, space] : {std::pair{"h:abc", IdSpace::Content}, std::pair{"p:abc", IdSpace::Passage}}) {
    auto refused = engine->transition(id, S::Deleted, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::NotLifecycleAddressableError);
    EXPECT_EQ(*refused.error().get<IdSpace>(), space);
  }
  auto missing = engine->transition("never-written", S::Active, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  // A node never written is treated as purged, with no legal moves. The error also sets the flag
  // and carries the id.
  EXPECT_EQ(*missing.error().get<IllegalTransition>(), (IllegalTransition{S::Purged, S::Active, {}, true, "never-written"}));

  ASSERT_TRUE(engine->close().has_value());
  EXPECT_EQ(engine->transition("n1", S::Deleted, std::nullopt).error().code(), ErrorCode::ClosingError);
}

TEST_F(TransitionTest, ReasonIsKeptOnDeletionAndClearedOnReactivation) {
  write_node("n1");
  ASSERT_TRUE(engine->transition("n1", S::Deleted, std::string("duplicate")).has_value());
  EXPECT_EQ(text("SELECT reason FROM canonical_nodes WHERE logical_id = 'n1'"), "duplicate");
  // Reactivation clears the stored reason and does not keep the one passed.
  ASSERT_TRUE(engine->transition("n1", S::Active, std::string("ignored")).has_value());
  EXPECT_EQ(text("SELECT reason FROM canonical_nodes WHERE logical_id = 'n1'"), "<null>");
}

TEST_F(TransitionTest, AttributeRowsFollowTheStateWhileTextRowsStay) {
  declare_tag();
  write_node("n1", R"({"tag":"alpha"})");
  const std::string attrs = "SELECT COUNT(*) FROM canonical_attributes WHERE attr_value = 'alpha'";
  const std::string props = "SELECT COUNT(*) FROM property_search_index WHERE attr_value = 'alpha'";
  const std::string fts = "SELECT COUNT(*) FROM search_index_v2 WHERE search_index_v2 MATCH 'alpha'";
  ASSERT_EQ(count(attrs), 1);
  ASSERT_EQ(count(props), 1);

  // Deletion removes the attribute and property search rows but leaves the full-text row.
  ASSERT_TRUE(engine->transition("n1", S::Deleted, std::nullopt).has_value());
  EXPECT_EQ(count(attrs), 0);
  EXPECT_EQ(count(props), 0);
  EXPECT_EQ(count(fts), 1);

  // Reactivation builds the attribute and property rows again from the body.
  ASSERT_TRUE(engine->transition("n1", S::Active, std::nullopt).has_value());
  EXPECT_EQ(count(attrs), 1);
  EXPECT_EQ(count(props), 1);
}

TEST_F(TransitionTest, BodyCompositeAtALaterDeclaredSourceCanBeDeletedButNotReactivated) {
  // The node is written before the projection exists, so its object at meta.tag is never checked
  // at write time.
  write_node("n1", R"({"meta":{"tag":{"deep":1}}})");
  declare_tag(std::vector<std::string>{"meta", "tag"});
  ASSERT_TRUE(engine->transition("n1", S::Deleted, std::nullopt).has_value());
  // Reactivation must rebuild attribute rows from an object value at the declared source. That
  // fails validation, and the node stays deleted.
  auto refused = engine->transition("n1", S::Active, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::WriteValidationError);
  EXPECT_EQ(state_of("n1"), "deleted");
}

}  // namespace
}  // namespace korvane::testing
