/*
 * Tests projection configuration in two layers. The first is the pure rules that decide whether a
 * change to a stored projection is destructive and how the change is described. The second is
 * configure_projections on a live engine, where each request is validated as a whole and a refusal
 * leaves the registry and attribute rows untouched. An accepted request backfills
 * canonical_attributes and the search index and returns a delta of built, deferred and dropped
 * names. Filterable projections become vector-table columns, with a limit of 13. Vector
 * projections enrol kinds in _korvane_vector_kinds only when an embedder is present, and otherwise
 * wait for an open that has one.
 */
#include "engine/projection/projection_configuration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/projection/vector_table.h"
#include "support/engine_fixture.h"
#include "support/fake_embedder.h"

namespace korvane {
namespace {

using testing::EngineTest;
using testing::FakeEmbedder;
using testing::make_edge;
using testing::make_node;

// Short aliases for the three roles keep each case in the tables below to a line or two.
constexpr ProjectionRole kF = ProjectionRole::Filterable;
constexpr ProjectionRole kR = ProjectionRole::Rankable;
constexpr ProjectionRole kS = ProjectionRole::Searchable;
using Source = std::vector<std::string>;

// Builds a spec with only the parts a test names: the fts and vector flags become empty default
// targets, and an omitted source stays nullopt, which is not the same as an empty path (an empty
// Source is refused as invalid).
ProjectionSpec spec(std::string name, ProjectionRoles roles, std::optional<Source> source = {}, bool fts = false,
                    bool vector = false) {
  ProjectionSpec s;
  s.name = std::move(name);
  s.roles = std::move(roles);
  s.source = std::move(source);
  if (fts) s.fts = FtsTarget{};
  if (vector) s.vector = VectorTarget{};
  return s;
}

// A searchable vector projection with no source, named "topic" unless given another name; the
// tests use it to enrol kinds for embedding.
ProjectionSpec vector_spec(std::string name = "topic") { return spec(std::move(name), {kS}, {}, false, true); }

TEST(ProjectionChange, DestructiveChangesAreNamedInRoleOrder) {
  // The base has two roles, a one-key source, both sub-targets and a named tokenizer, so each case
  // can take one of these away.
  auto stored = StoredProjection::from_spec(spec("p", {kF, kS}, Source{"a"}, true, true));
  stored.fts_tokenizer = "porter";
  struct Case {
    const char* what;
    std::function<void(StoredProjection&)> change;
    bool destructive;
    std::string delta;
  };
  // Adding a role is not destructive, and the delta then reads the generic "incompatible change".
  // Removed roles are listed in role order, filterable before searchable, joined by "; ".
  // Resetting the tokenizer to the default counts as a change. The "everything" case lists each
  // removal but no tokenizer or embedder change, because the targets themselves are gone.
  const Case cases[] = {
      {"same", [](StoredProjection&) {}, false, "incompatible change"},
      {"role added", [](StoredProjection& s) { s.roles.insert(kR); }, false, "incompatible change"},
      {"roles removed", [](StoredProjection& s) { s.roles = {kR}; }, true,
       "role 'filterable' removed; role 'searchable' removed"},
      {"fts removed", [](StoredProjection& s) { s.fts_declared = false, s.fts_tokenizer.reset(); }, true,
       "fts sub-target removed"},
      {"tokenizer to default", [](StoredProjection& s) { s.fts_tokenizer.reset(); }, true, "fts tokenizer changed"},
      {"vector removed", [](StoredProjection& s) { s.vector_declared = false; }, true, "vector sub-target removed"},
      {"embedder named", [](StoredProjection& s) { s.vector_embedder = "other"; }, true, "vector embedder changed"},
      {"source dropped", [](StoredProjection& s) { s.source.reset(); }, true, "source path changed"},
      {"source longer", [](StoredProjection& s) { s.source = Source{"a", "b"}; }, true, "source path changed"},
      {"everything", [](StoredProjection& s) { s = StoredProjection{}; }, true,
       "role 'filterable' removed; role 'searchable' removed; fts sub-target removed; vector sub-target removed; "
       "source path changed"},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy, so changes never build up from one case to the next.
    StoredProjection next = stored;
    c.change(next);
    EXPECT_EQ(is_destructive_projection_change(stored, next), c.destructive) << c.what;
    EXPECT_EQ(describe_projection_delta(stored, next), c.delta) << c.what;
  }
  // Adding a source where there was none is destructive; declaring sub-targets is not.
  const auto bare = StoredProjection::from_spec(spec("p", {kS}));
  EXPECT_TRUE(is_destructive_projection_change(bare, StoredProjection::from_spec(spec("p", {kS}, Source{"x"}))));
  EXPECT_FALSE(is_destructive_projection_change(bare, StoredProjection::from_spec(spec("p", {kS}, {}, true, true))));
}

class ProjectionConfiguration : public EngineTest {
 protected:
  Result<ProjectionDelta> configure(std::vector<ProjectionSpec> specs, std::vector<std::string> drops = {}) {
    return engine->configure_projections(specs, drops);
  }
  // Reads the registry back; if the read fails it records a test failure and returns an empty
  // list, so the caller's comparison fails instead of crashing.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto specs = engine->read_projections();
    EXPECT_TRUE(specs.has_value());
    for (const ProjectionSpec& s : specs.value_or(std::vector<ProjectionSpec>{})) out.push_back(s.name);
    return out;
  }
  int64_t attribute_rows(const std::string& name) {
    // Counts the stored attribute rows with this name across all nodes.
    return count("SELECT COUNT(*) FROM canonical_attributes WHERE attr_name = '" + name + "'");
  }
  // The embedder profile gives the vector table's dimension; without one the table's
  // attribute columns are left as they are.
  void pin_default_profile() {
    // INSERT OR IGNORE leaves any existing 'default' profile row as it is; the values come from
    // the engine's own identity, so the profile's dimension is the engine's embedder dimension.
    auto conn = open_managed_connection(engine->path());
    ASSERT_TRUE(conn->execute("INSERT OR IGNORE INTO _korvane_embedder_profiles(profile, name, revision, dimension) "
                              "VALUES('default', ?1, ?2, ?3)",
                              engine->identity().name, engine->identity().revision,
                              static_cast<int64_t>(engine->identity().dimension)));
  }
};

TEST_F(ProjectionConfiguration, RefusedRequestsNameTheirFaultAndChangeNothing) {
  ASSERT_TRUE(configure({spec("kept", {kF})}));
  ASSERT_TRUE(write({make_node("note", R"({"kept":1,"obj":{"x":1}})")}));
  struct Case {
    std::vector<ProjectionSpec> specs;
    std::vector<std::string> drops;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {{spec("bad\"name", {kF})}, {}, ErrorCode::InvalidArgumentError,
       R"(invalid projection attribute name: "bad\"name")"},
      {{spec("tab\tname", {kF})}, {}, ErrorCode::InvalidArgumentError,
       R"(invalid projection attribute name: "tab\tname")"},
      {{spec("", {kF})}, {}, ErrorCode::InvalidArgumentError, R"(invalid projection attribute name: "")"},
      {{spec("p", {})}, {}, ErrorCode::InvalidArgumentError, "projection 'p' declares no roles"},
      {{spec("p", {kF}, Source{})}, {}, ErrorCode::InvalidArgumentError, R"(invalid projection source path for "p")"},
      {{spec("p", {kF}, Source{"ok", "b\\d"})}, {}, ErrorCode::InvalidArgumentError,
       R"(invalid projection source path for "p")"},
      {{spec("p", {kF}), spec("p", {kS})}, {}, ErrorCode::InvalidArgumentError,
       "duplicate projection name in one request: 'p'"},
      {{}, {"x\x7f"}, ErrorCode::InvalidArgumentError, R"(invalid projection drop name: "x\u{7f}")"},
      {{}, {"x", "x"}, ErrorCode::InvalidArgumentError, "duplicate projection drop in one request: 'x'"},
      {{spec("p", {kF}, {}, true)}, {}, ErrorCode::WriteValidationError, ""},
      {{spec("p", {kR}, {}, false, true)}, {}, ErrorCode::WriteValidationError, ""},
      {{spec("p", {kF}, Source{"obj"})}, {}, ErrorCode::WriteValidationError,
       R"(node at write cursor 1 (it has no logical id): "body" holds an object or an array at "obj", the source )"
       R"(path of projection "p", which takes a single value there; nothing was configured)"},
      // A destructive change refuses the whole request, the drop of another name included.
      {{spec("kept", {kS})}, {"other"}, ErrorCode::ProjectionDestructiveError, ""},
  };
  for (const Case& c : cases) {
    auto refused = configure(c.specs, c.drops);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().code(), c.code) << c.message;
    EXPECT_EQ(refused.error().text(), c.message);
  }
  // After every refusal the registry still holds only "kept", with its one backfilled attribute
  // row.
  EXPECT_EQ(names(), std::vector<std::string>{"kept"});
  EXPECT_EQ(attribute_rows("kept"), 1);
  auto refused = configure({spec("kept", {kS})});
  ASSERT_FALSE(refused);
  // A destructive refusal carries a typed payload: the projection's name and the same delta text
  // that describe_projection_delta gives.
  const auto* destructive = refused.error().get<ProjectionDestructive>();
  ASSERT_NE(destructive, nullptr);
  EXPECT_EQ(*destructive, (ProjectionDestructive{"kept", "role 'filterable' removed"}));
}

TEST_F(ProjectionConfiguration, DeclaresBackfillsAndReportsTheDelta) {
  // Node "a" holds price as the JSON number 12.50, node "b" as the string "12.50", and the third
  // node holds null.
  ASSERT_TRUE(write({make_node("note", R"({"price":12.50,"meta":{"title":"T"}})", "a"),
                     make_node("note", R"({"price":"12.50"})", "b"), make_node("note", R"({"price":null})")}));
  const uint64_t admin_before = engine->counters().admin_ops;
  auto delta = configure({spec("price", {kF, kR}), spec("title", {kS}, Source{"meta", "title"}, true),
                          spec("rank_only", {kR})});
  ASSERT_TRUE(delta) << delta.error().code_name();
  // "built" names the projections whose rows were written now; here both deferred names carry the
  // rankable role.
  EXPECT_EQ(delta->built, (std::vector<std::string>{"price", "title"}));
  EXPECT_EQ(delta->deferred, (std::vector<std::string>{"price", "rank_only"}));
  EXPECT_TRUE(delta->dropped.empty());
  EXPECT_FALSE(delta->unchanged);
  // The number is stored normalised as 12.5, the string keeps its text 12.50, and the null gives
  // no row; ORDER BY write_cursor fixes the order of the two.
  EXPECT_EQ(text("SELECT group_concat(attr_value, '|') FROM (SELECT attr_value FROM canonical_attributes "
                 "WHERE attr_name = 'price' ORDER BY write_cursor)"),
            "12.5|12.50");
  EXPECT_EQ(count("SELECT COUNT(*) FROM property_search_index WHERE attr_name = 'title' AND attr_value = 'T'"), 1);

  // The same declarations again: nothing to do, but still one administrative operation.
  auto again = configure({spec("price", {kF, kR}), spec("title", {kS}, Source{"meta", "title"}, true),
                          spec("rank_only", {kR})});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->unchanged);
  EXPECT_TRUE(again->built.empty() && again->deferred.empty() && again->dropped.empty());
  // Two configure calls were made since admin_before, and each counts once whether or not it
  // changed anything.
  EXPECT_EQ(engine->counters().admin_ops, admin_before + 2);

  // Adding a role is accepted; a drop of an unknown name is ignored.
  auto widened = configure({spec("price", {kF, kR, kS})}, {"never_declared"});
  ASSERT_TRUE(widened);
  EXPECT_EQ(widened->built, std::vector<std::string>{"price"});
  EXPECT_EQ(widened->deferred, std::vector<std::string>{"price"});
  EXPECT_TRUE(widened->dropped.empty());
}

TEST_F(ProjectionConfiguration, DropAndRedeclareReplacesAProjection) {
  ASSERT_TRUE(write({make_node("note", R"({"a":"top","meta":{"a":"nested"}})")}));
  ASSERT_TRUE(configure({spec("a", {kF, kS}, {}, true)}));
  // Moving the source of "a" to meta.a and dropping its searchable role is destructive, so the
  // request is refused unless it also drops "a".
  ASSERT_FALSE(configure({spec("a", {kF}, Source{"meta", "a"})}));  // destructive without the drop

  auto replaced = configure({spec("a", {kF}, Source{"meta", "a"})}, {"a"});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->dropped, std::vector<std::string>{"a"});
  EXPECT_EQ(replaced->built, std::vector<std::string>{"a"});
  // The rows are rebuilt from meta.a, so the top-level value "top" is gone; without the searchable
  // role, nothing for "a" remains in property_search_index.
  EXPECT_EQ(text("SELECT group_concat(attr_value) FROM canonical_attributes WHERE attr_name = 'a'"), "nested");
  EXPECT_EQ(count("SELECT COUNT(*) FROM property_search_index WHERE attr_name = 'a'"), 0);
  auto read = engine->read_projections().value();
  ASSERT_EQ(read.size(), 1u);
  // The spec read back equals the one declared, so no old role or fts target survives the
  // replacement.
  EXPECT_EQ(read[0], spec("a", {kF}, Source{"meta", "a"}));

  // An empty spec list with one drop removes both the registry entry and its attribute rows.
  auto dropped = configure({}, {"a"});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->dropped, std::vector<std::string>{"a"});
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(attribute_rows("a"), 0);
}

TEST_F(ProjectionConfiguration, CompositeValuesOnlyOfCurrentActiveRowsBlockASource) {
  ASSERT_TRUE(write({make_node("note", R"({"a":{"b":1}})", "n1")}));
  // Same logical id n1: only the newer scalar body is current, so the superseded object does not
  // block source "a", and one attribute row results.
  ASSERT_TRUE(write({make_node("note", R"({"a":"scalar"})", "n1")}));  // supersedes the composite body
  ASSERT_TRUE(configure({spec("p", {kF}, Source{"a"})}));
  EXPECT_EQ(attribute_rows("p"), 1);

  // A current node that holds a list there is named by its logical id, in the words the
  // write road uses for the same conflict.
  ASSERT_TRUE(write({make_node("note", R"({"meta":{"tags":["x","y"]}})", "tagged")}));
  // Refused because the current node "tagged" holds an array at meta.tags; this node has a logical
  // id, so it is named by that id rather than by write cursor as in the refusal table.
  auto refused = configure({spec("tags", {kF}, Source{"meta", "tags"})});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::WriteValidationError);
  const std::string conflict =
      R"("body" holds an object or an array at "meta.tags", the source path of projection "tags", which takes a )"
      R"(single value there)";
  EXPECT_EQ(refused.error().text(), R"(node "tagged": )" + conflict + "; nothing was configured");
  EXPECT_EQ(names(), std::vector<std::string>{"p"});
}

TEST_F(ProjectionConfiguration, FilterableProjectionsShapeTheVectorTable) {
  pin_default_profile();
  // Only filterable "colour" gets a vector-table column; searchable "shade" gets none. After the
  // drop, the same open connection sees no attribute columns.
  ASSERT_TRUE(configure({spec("colour", {kF}), spec("shade", {kS})}));
  auto conn = open_managed_connection(engine->path());
  EXPECT_EQ(actual_vector_attr_columns(*conn).value(), std::vector<std::string>{attr_vec0_column("colour")});
  ASSERT_TRUE(configure({}, {"colour"}));
  EXPECT_TRUE(actual_vector_attr_columns(*conn).value().empty());
}

TEST_F(ProjectionConfiguration, MoreFilterableProjectionsThanTheVectorTableHoldsAreRefusedUpFront) {
  pin_default_profile();
  std::vector<ProjectionSpec> thirteen;
  // Names f10 to f22 make 13 filterable projections, which fill the 16 metadata columns minus the
  // 3 reserved ones; f23 would be the 14th.
  for (int i = 0; i < 13; ++i) thirteen.push_back(spec("f" + std::to_string(10 + i), {kF}));
  ASSERT_TRUE(configure(thirteen));
  auto refused = configure({spec("f23", {kF})});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::InvalidArgumentError);
  EXPECT_EQ(refused.error().text(),
            "at most 13 filterable projections fit the vector table (16 metadata columns, 3 of them kind, "
            "created_at and status); this request would make 14");
  EXPECT_EQ(names().size(), 13u);
  auto conn = open_managed_connection(engine->path());
  EXPECT_EQ(actual_vector_attr_columns(*conn).value().size(), 13u);
  // Within the limit: a drop makes room in the same request, and other roles do not count.
  EXPECT_TRUE(configure({spec("f23", {kF}), spec("words", {kS})}, {"f10"}));
  EXPECT_EQ(actual_vector_attr_columns(*conn).value().size(), 13u);
}

TEST_F(ProjectionConfiguration, WithoutAnEmbedderAVectorProjectionIsDeferredAndUnavailable) {
  ASSERT_TRUE(write({make_node("note", R"({"topic":"x"})"), make_node("mystery", "{}")}));
  // The base fixture has no runtime embedder, so the vector projection is accepted but deferred
  // and no kind is enrolled; "mystery" is reported as unsupported in both the delta and the
  // status.
  auto delta = configure({vector_spec()});
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->deferred, std::vector<std::string>{"topic"});
  EXPECT_EQ(delta->vector_unsupported_kinds, std::vector<std::string>{"mystery"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_vector_kinds"), 0);

  auto read = engine->read_projections().value();
  EXPECT_EQ(read[0].vector_dense_readiness, DenseReadiness::Unavailable);
  auto status = engine->read_projection_status().value();
  EXPECT_FALSE(status.runtime_embedder_available);
  EXPECT_EQ(status.runtime_unavailability_reason, RuntimeUnavailabilityReason::NoRuntime);
  EXPECT_EQ(status.projections, (std::vector<ProjectionRuntimeStatusEntry>{
                                    {"topic", ProjectionDenseReadiness::Unavailable}}));
  EXPECT_EQ(status.vector_unsupported_kinds, std::vector<std::string>{"mystery"});
}

class VectorProjectionConfiguration : public ProjectionConfiguration {
 protected:
  // Each test in this fixture first reopens with an 8-dimension fake embedder, so vector
  // projections take effect at once.
  void SetUp() override { reopen(CustomEmbedderChoice{std::make_shared<FakeEmbedder>(8)}); }
  // Rows of enrolled kinds marked done without a vector.
  int64_t stranded() {
    // Joins nodes of enrolled kinds to their terminal state and LEFT JOINs their vector rows; a
    // row marked up_to_date that has no vector row is counted as stranded, and enrolment must
    // leave none behind.
    return count(
        "SELECT COUNT(*) FROM canonical_nodes n JOIN _korvane_vector_kinds k ON k.kind = n.kind "
        "JOIN _korvane_projection_terminal t ON t.write_cursor = n.write_cursor LEFT JOIN _korvane_vector_rows v "
        "ON v.write_cursor = n.write_cursor WHERE t.state = 'up_to_date' AND v.write_cursor IS NULL");
  }
  // Enrolled kinds in sorted order; over no rows group_concat yields NULL, which text() renders as
  // "<null>".
  std::string enrolled() { return text("SELECT group_concat(kind, ',') FROM (SELECT kind FROM _korvane_vector_kinds ORDER BY kind)"); }
};

TEST_F(VectorProjectionConfiguration, DeclaringEnrolsEligibleKindsAndRequeuesTheirRows) {
  ASSERT_TRUE(write({make_node("note", R"({"t":1})"), make_node("doc", R"({"t":2})"), make_node("mystery", "{}"),
                     make_node("person", "{}", "a"), make_node("person", "{}", "b")}));
  ASSERT_TRUE(write({make_edge("a", "b", std::string(R"({"says":"hi"})"))}));
  ASSERT_TRUE(configure({spec("plain", {kF})}));
  // edge_fact is enrolled before any vector projection exists, and declaring a filterable
  // projection changes nothing here.
  EXPECT_EQ(enrolled(), "edge_fact");

  auto delta = configure({vector_spec()});
  ASSERT_TRUE(delta) << delta.error().code_name();
  // note and doc are enrolled, while mystery and person are reported as unsupported; requeueing
  // leaves none of the enrolled rows stranded.
  EXPECT_EQ(delta->vector_unsupported_kinds, (std::vector<std::string>{"mystery", "person"}));
  EXPECT_EQ(enrolled(), "doc,edge_fact,note");
  EXPECT_EQ(stranded(), 0);
  auto status = engine->read_projection_status().value();
  EXPECT_TRUE(status.runtime_embedder_available);
  EXPECT_EQ(status.runtime_unavailability_reason, RuntimeUnavailabilityReason::None);
  // topic's readiness is copied from the status itself, so this check pins only the order and
  // plain's NotDeclared; the next line only rules out Unavailable for topic.
  EXPECT_EQ(status.projections,
            (std::vector<ProjectionRuntimeStatusEntry>{{"plain", ProjectionDenseReadiness::NotDeclared},
                                                       {"topic", status.projections[1].dense_readiness}}));
  EXPECT_NE(status.projections[1].dense_readiness, ProjectionDenseReadiness::Unavailable);

  // Dropping the last vector projection unenrols the node kinds; edge facts stay.
  ASSERT_TRUE(configure({}, {"topic"}));
  EXPECT_EQ(enrolled(), "edge_fact");
  EXPECT_EQ(engine->read_projection_status()->projections.size(), 1u);
}

TEST_F(VectorProjectionConfiguration, AnInertVectorDeclarationUnenrolsNodeKinds) {
  ASSERT_TRUE(write({make_node("note", "{}")}));
  ASSERT_TRUE(configure({vector_spec(), spec("f", {kF})}));
  EXPECT_EQ(enrolled(), "note");
  auto conn = open_managed_connection(engine->path());
  // A searchable vector projection is declared, so the dense arm is not inert.
  EXPECT_FALSE(registry_governs_an_inert_dense_arm(*conn).value());

  // A registry whose only vector sub-target lacks the searchable role governs nothing.
  ASSERT_TRUE(configure({}, {"topic"}));
  EXPECT_EQ(enrolled(), "<null>");
  // Marks the filterable-only "f" as vector-declared by hand and enrols note, which builds the
  // inert case: a vector sub-target without the searchable role.
  ASSERT_TRUE(conn->execute("UPDATE _korvane_projection_registry SET vector_declared = 1 WHERE name = 'f'"));
  ASSERT_TRUE(conn->execute("INSERT INTO _korvane_vector_kinds(kind, profile, created_at) VALUES('note', 'default', 0)"));
  EXPECT_TRUE(registry_governs_an_inert_dense_arm(*conn).value());
  // An empty request reports unchanged yet still removes the enrolment of note.
  auto delta = configure({});
  ASSERT_TRUE(delta);
  EXPECT_TRUE(delta->unchanged);
  EXPECT_EQ(enrolled(), "<null>");
}

TEST_F(ProjectionConfiguration, ADeferredVectorProjectionIsGraftedAtTheNextOpenWithAnEmbedder) {
  ASSERT_TRUE(write({make_node("note", R"({"t":1})"), make_node("doc", R"({"t":2})")}));
  ASSERT_TRUE(configure({vector_spec()}));
  // Configured without an embedder, so nothing is enrolled until an open that has one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_vector_kinds"), 0);
  // An embedder of the identity the first open stored.
  reopen(CustomEmbedderChoice{std::make_shared<FakeEmbedder>(kDefaultEmbedderDimension, std::string(kDefaultEmbedderName),
                                                             std::string(kDefaultEmbedderRevision))});
  EXPECT_FALSE(report->dense_disabled);
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_vector_kinds"), 2);
  // The grafted rows are queued and the runtime embeds them.
  for (int i = 0; i < 200 && count("SELECT COUNT(*) FROM _korvane_vector_rows") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_vector_rows"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default"), 2);
}

TEST_F(ProjectionConfiguration, ClosedEngineRefusesConfigurationAndReads) {
  ASSERT_TRUE(engine->close());
  // After close, configuration and both reads fail with ClosingError.
  EXPECT_EQ(configure({spec("p", {kF})}).error().code(), ErrorCode::ClosingError);
  EXPECT_EQ(engine->read_projections().error().code(), ErrorCode::ClosingError);
  EXPECT_EQ(engine->read_projection_status().error().code(), ErrorCode::ClosingError);
}

}  // namespace
}  // namespace korvane
