/*
 * Checks how a StoredProjection maps to and from a registry row of six fields: name, comma-joined
 * roles, FTS tokenizer, vector embedder, vector flag and a JSON source array. The codec tests work
 * on values alone, while the fixture tests store rows with persist_projection_row, read them all
 * back with load_projection_registry as a map keyed by name, and delete them with
 * remove_projection_row. from_spec and to_spec convert the same value to and from a
 * ProjectionSpec.
 */
#include "engine/projection/projection_registry.h"

#include <gtest/gtest.h>

#include "support/derived_rows_fixture.h"

namespace korvane {
namespace {

using testing::DerivedRowsTest;
using testing::kFilterable;
using testing::kRankable;
using testing::kSearchable;

// Builds a value whose unset parts default to no FTS, no vector and no source.
StoredProjection stored(ProjectionRoles roles, bool fts = false, std::optional<std::string> tokenizer = {},
                        bool vector = false, std::optional<std::string> embedder = {},
                        std::optional<std::vector<std::string>> source = {}) {
  StoredProjection s;
  s.roles = std::move(roles);
  s.fts_declared = fts;
  s.fts_tokenizer = std::move(tokenizer);
  s.vector_declared = vector;
  s.vector_embedder = std::move(embedder);
  s.source = std::move(source);
  return s;
}

TEST(ProjectionRegistryCodec, RowsEncodeAndDecodeBack) {
  struct Case {
    StoredProjection value;
    ProjectionRegistryRow row;
  };
  using Source = std::vector<std::string>;
  const Case cases[] = {
      {stored({kSearchable, kFilterable}), {"p", "filterable,searchable", std::nullopt, std::nullopt, 0, std::nullopt}},
      {stored({kRankable}, true), {"p", "rankable", "", std::nullopt, 0, std::nullopt}},
      {stored({kSearchable}, true, "porter", true, "bge"), {"p", "searchable", "porter", "bge", 1, std::nullopt}},
      {stored({kFilterable}, false, {}, false, {}, Source{"meta", "title"}),
       {"p", "filterable", std::nullopt, std::nullopt, 0, R"(["meta","title"])"}},
      {stored({kFilterable}, false, {}, false, {}, Source{}), {"p", "filterable", std::nullopt, std::nullopt, 0, "[]"}},
      {stored({kFilterable}, false, {}, false, {}, Source{"a\"b\\c", "tab\there", "é"}),
       {"p", "filterable", std::nullopt, std::nullopt, 0, R"(["a\"b\\c","tab\u0009here","é"])"}},
      {stored({}), {"p", "", std::nullopt, std::nullopt, 0, std::nullopt}},
  };
  for (const Case& c : cases) {
    ProjectionRegistryRow row = encode_projection_row("p", c.value);
    EXPECT_EQ(row, c.row) << c.row.roles << " " << c.row.source.value_or("-");
    auto decoded = decode_projection_row(row);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.value);
  }
}

TEST(ProjectionRegistryCodec, RolesTextIsReadLeniently) {
  // Words are split on commas and trimmed, and unknown words, empty pieces and repeats drop out.
  // Matching is case-sensitive, and a semicolon does not separate words, so filterable;searchable
  // is one unknown word.
  const std::pair<std::string, ProjectionRoles> cases[] = {
      {"searchable, filterable,other", {kFilterable, kSearchable}},
      {" rankable ", {kRankable}},
      {"searchable,searchable", {kSearchable}},
      {",,", {}},
      {"", {}},
      {"Searchable", {}},
      {"filterable;searchable", {}},
  };
  for (const auto& [text, roles] : cases) EXPECT_EQ(decode_projection_roles(text), roles) << text;
}

TEST(ProjectionRegistryCodec, ColumnsAreReadAsStored) {
  // The tokenizer column sets the FTS flag by being non-null, so empty text still declares FTS.
  ProjectionRegistryRow row{"p", "searchable", "", "", 7, std::nullopt};
  auto decoded = decode_projection_row(row).value();
  EXPECT_TRUE(decoded.fts_declared);
  EXPECT_EQ(decoded.fts_tokenizer, std::nullopt);  // the empty text reads as no tokenizer
  EXPECT_EQ(decoded.vector_embedder, "");          // any embedder text is taken as is
  EXPECT_TRUE(decoded.vector_declared);            // non-zero
}

TEST(ProjectionRegistryCodec, ASourceThatIsNotAnArrayOfStringsFailsNamingColumn5) {
  for (std::string source : {"meta.title", "[1]", R"({"a":"b"})", R"(["a")", "\"a\"", "[\"\xff\"]"}) {
    // Each of these is rejected: a bare path, a number in the array, an object, an unclosed array,
    // a lone string and a string holding a raw 0xff byte.
    auto decoded = decode_projection_row({"p", "filterable", std::nullopt, std::nullopt, 0, source});
    ASSERT_FALSE(decoded.has_value()) << source;
    EXPECT_NE(decoded.error().message.find("column 5"), std::string::npos);
  }
}

TEST(ProjectionRegistryCodec, SpecsConvertBothWays) {
  ProjectionSpec spec;
  spec.name = "title";
  spec.roles = {kSearchable};
  spec.fts = FtsTarget{""};
  spec.vector = VectorTarget{"bge"};
  spec.vector_dense_readiness = DenseReadiness::Ready;
  spec.source = std::vector<std::string>{"meta", "title"};
  StoredProjection s = StoredProjection::from_spec(spec);
  EXPECT_EQ(s, stored({kSearchable}, true, std::nullopt, true, "bge", std::vector<std::string>{"meta", "title"}));
  // The dense readiness is not part of the stored value, so to_spec returns none.
  ProjectionSpec back = StoredProjection::to_spec("title", s);
  spec.fts = FtsTarget{std::nullopt};  // an empty tokenizer is not kept
  spec.vector_dense_readiness = std::nullopt;
  EXPECT_EQ(back, spec);

  // Filterable or searchable asks for EAV rows; rankable alone or no role at all does not.
  EXPECT_TRUE(StoredProjection::wants_eav({kFilterable}));
  EXPECT_TRUE(StoredProjection::wants_eav({kSearchable}));
  EXPECT_FALSE(StoredProjection::wants_eav({kRankable}));
  EXPECT_FALSE(StoredProjection::wants_eav({}));
}

TEST(ProjectionRegistryCodec, WordsOfRolesAndReadiness) {
  EXPECT_EQ(dense_readiness_from_str_opt("unavailable"), DenseReadiness::Unavailable);
  EXPECT_EQ(dense_readiness_from_str_opt("embedding"), DenseReadiness::Embedding);
  EXPECT_EQ(dense_readiness_from_str_opt("ready"), DenseReadiness::Ready);
  // Readiness words match only exactly, in lowercase and without padding, and not_declared is not
  // a readiness value here.
  for (std::string_view other : {"Ready", " ready", "ready ", "", "not_declared"}) {
    EXPECT_EQ(dense_readiness_from_str_opt(other), std::nullopt) << other;
  }
  for (ProjectionRole role : {kFilterable, kRankable, kSearchable}) {
    EXPECT_EQ(projection_role_from_word(projection_role_word(role)), role);
  }
  EXPECT_EQ(projection_role_from_word("rank"), std::nullopt);
}

class ProjectionRegistryTest : public DerivedRowsTest {};

TEST_F(ProjectionRegistryTest, LoadReadsEveryRowInByteOrderOfNames) {
  EXPECT_TRUE(load_projection_registry(conn()).value().empty());
  const std::pair<std::string, StoredProjection> declared[] = {
      {"région", stored({kFilterable}, false, {}, false, {}, std::vector<std::string>{"geo", "région"})},
      {"Zeta", stored({kSearchable}, true, "porter", true)},
      {"alpha", stored({kRankable})},
  };
  for (const auto& [name, value] : declared) ASSERT_TRUE(persist_projection_row(conn(), name, value).has_value());
  auto registry = load_projection_registry(conn());
  ASSERT_TRUE(registry.has_value());
  std::vector<std::string> names;
  for (const auto& [name, value] : *registry) names.push_back(name);
  // In byte order Zeta comes before alpha, because capital letters come before lowercase ones.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "région"}));
  for (const auto& [name, value] : declared) EXPECT_EQ(registry->at(name), value) << name;
}

TEST_F(ProjectionRegistryTest, PersistReplacesAndRemoveDeletes) {
  ASSERT_TRUE(persist_projection_row(conn(), "p", stored({kFilterable})).has_value());
  // A second persist under the same name overwrites the row instead of adding one.
  ASSERT_TRUE(persist_projection_row(conn(), "p", stored({kSearchable}, true)).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_registry"), 1);
  EXPECT_EQ(load_projection_registry(conn()).value().at("p"), stored({kSearchable}, true));
  ASSERT_TRUE(remove_projection_row(conn(), "p").has_value());
  // Removing a name that has no row still succeeds.
  ASSERT_TRUE(remove_projection_row(conn(), "absent").has_value());
  EXPECT_TRUE(load_projection_registry(conn()).value().empty());
}

TEST_F(ProjectionRegistryTest, LoadFailsOnAnUnparsableSourceAndAnswersEmptyWithoutTheTable) {
  // Inserted through SQL so the source holds text the encoder would never write; one bad row makes
  // the whole load fail.
  exec("INSERT INTO _korvane_projection_registry(name, roles, source) VALUES('p', 'filterable', 'meta.title')");
  auto broken = load_projection_registry(conn());
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message.find("column 5"), std::string::npos);
  exec("DROP TABLE _korvane_projection_registry");
  // Without the table the load returns an empty registry, not an error.
  auto empty = load_projection_registry(conn());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace korvane
