// Filtered searches that score a selective filter's rows alone, against the arms that read
// every match and check the filter on each row, on seeded corpora: JSON bodies whose status
// is a text, a number, the empty text or absent, bodies that are not JSON, attribute rows,
// batches with their times and rows of an older build that no batch holds (with or without
// vector rows), vector rows for some rows, copies of a body (one vector, one score) and
// ties, superseded, inactive and windowed rows, full-text rows without their canonical row,
// and edges with bodies. For each filter of a table, view, head size and candidate bound:
// the node and edge arms give the same hits (bodies, ids, BM25 to the last bit, order),
// and so does the vector arm.
#include "engine/search/filter_candidates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/projection/vector_bytes.h"
#include "engine/projection/vector_enrolment.h"
#include "engine/projection/vector_table.h"
#include "engine/search/candidate_lexical_head.h"
#include "engine/search/lexical_arms.h"
#include "engine/search/pruned_lexical_head.h"
#include "engine/search/vector_arm.h"
#include "engine/store/batch_times.h"
#include "query/text_query.h"
#include "support/derived_rows_fixture.h"

namespace korvane {
namespace {

using testing::DerivedRowsTest;
using testing::kFilterable;

// The "now" view's instant; build places window ends and invalidations around it (kNow - 10, kNow
// + 10, kNow - 5) so that they fall on either side of this view.
constexpr int64_t kNow = 1'000'000;
constexpr uint32_t kDim = 16;

// Deterministic: equal seeds give equal vectors, so copies of a text (hashed below) share one
// vector; the modulo keeps a 64-bit hash small enough for a usable float phase.
std::vector<float> vector_of(uint64_t seed) {
  std::vector<float> v(kDim);
  for (uint32_t i = 0; i < kDim; ++i) v[i] = std::sin(static_cast<float>(seed % 100'003) * 0.37f + 1.3f * static_cast<float>(i));
  return v;
}

// Parameterised by seed; each instance builds its own corpus in build().
class FilterCandidatesTest : public DerivedRowsTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    DerivedRowsTest::SetUp();
    declare("topic", {kFilterable});
    // The vector partition and its attribute columns for kDim must exist before build inserts
    // vector rows.
    ASSERT_TRUE(ensure_vector_partition(conn(), kDim));
    ASSERT_TRUE(reconcile_vector_attr_columns(conn(), kDim));
  }
  // The test switches pruning off for its reference arms, and an assertion can return while it is
  // off; restoring it here keeps later tests on the pruned road.
  void TearDown() override { set_lexical_pruning(true); }

  // `nodes` nodes then `edges` edges, in batches; with `old_vectors`, rows of no known time
  // (an older build's) may have vector rows.
  void build(uint32_t seed, int64_t nodes, int64_t edges, bool old_vectors) {
    std::mt19937 rng(seed);
    static const char* const kWords[] = {"amber", "basalt", "cobalt", "dune",  "ember", "fjord", "glacier",
                                         "heron", "ibis",   "jade",   "kelp",  "lichen", "moss", "nimbus",
                                         "onyx",  "pumice", "quartz", "reef",  "shale", "tundra"};
    std::vector<double> weights;
    // Weights 1/(i+1) make the word frequencies roughly Zipfian: "amber" is twenty times as likely
    // as "tundra", which gives common and rare terms for BM25.
    for (size_t i = 0; i < std::size(kWords); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
    std::vector<std::string> texts;
    auto next_text = [&] {
      // Once texts exist, about one draw in six repeats an earlier text, producing copies of a
      // body and therefore BM25 ties.
      if (!texts.empty() && rng() % 6 == 0) return texts[rng() % texts.size()];  // a copy
      std::string text;
      const int length = 2 + static_cast<int>(rng() % 12);
      for (int w = 0; w < length; ++w) text += (w ? " " : "") + std::string(kWords[zipf(rng)]);
      texts.push_back(text);
      return text;
    };
    // A body of the text with a status (and a topic, which the attribute rows then hold).
    auto body_of = [&](const std::string& text, const std::string& topic) {
      const std::string head = R"({"text": ")" + text + R"(")" + (topic.empty() ? "" : R"(, "topic": ")" + topic + R"(")");
      // Twenty shapes: 0 not JSON, 1 JSON cut short, 2 a numeric status, 3 an empty status, 4 no
      // status, 5 "rare", and the remaining fourteen "open" or "done".
      switch (rng() % 20) {
        case 0: return text;                            // not JSON
        case 1: return head + R"(, "status": )";          // cut short
        case 2: return head + R"(, "status": 7})";
        case 3: return head + R"(, "status": ""})";
        case 4: return head + "}";
        case 5: return head + R"(, "status": "rare"})";
        default: return head + R"(, "status": ")" + std::string(rng() % 2 ? "open" : "done") + R"("})";
      }
    };
    exec("BEGIN");
    // Batches of 1 to 30 rows; now and then one no batch holds.
    int64_t time = 5000;
    // Indexed by cursor from 1 to nodes + edges; slot 0 is unused.
    std::vector<bool> recorded(static_cast<size_t>(nodes + edges) + 1, false);
    for (int64_t first = 1; first <= nodes + edges;) {
      // A batch spans first to first + 0..29 cursors, capped at the last cursor.
      const int64_t last = std::min(nodes + edges, first + static_cast<int64_t>(rng() % 30));
      // About one batch in six is stored with a NULL time: its rows act as an older build's, and
      // `recorded` stays false for them.
      if (rng() % 6 == 0) {
        ASSERT_TRUE(conn().execute("INSERT INTO _korvane_batch_times VALUES(?1, ?2, NULL)", first, last));
      } else {
        time += static_cast<int64_t>(rng() % 3);
        ASSERT_TRUE(record_batch_time(conn(), first, last, time));
        for (int64_t c = first; c <= last; ++c) recorded[static_cast<size_t>(c)] = true;
      }
      first = last + 1;
    }
    last_time_ = time;
    struct Embedded {
      int64_t cursor;
      std::string text;
      std::string kind;
    };
    std::vector<Embedded> vectors;
    for (int64_t c = 1; c <= nodes; ++c) {
      const std::string text = next_text();
      // Half the nodes get no topic; of the rest, one in eight gets "rare" and the others
      // "common".
      const std::string topic = rng() % 2 ? "" : rng() % 8 == 0 ? "rare" : "common";
      const std::string body = body_of(text, topic);
      static const char* const kKinds[] = {"note", "note", "todo", "doc"};
      const std::string kind = kKinds[rng() % 4];
      // Row shapes: 0 deleted, 1 pending, 2 superseded at the next cursor, 3 window closed before
      // kNow, 4 window opening after kNow, 5 no canonical row; 6 to 19 plain active.
      const uint32_t shape = rng() % 20;
      const std::string state = shape == 0 ? "deleted" : shape == 1 ? "pending" : "active";
      std::optional<int64_t> superseded_at, valid_from, valid_until;
      if (shape == 2) superseded_at = c + 1;
      if (shape == 3) valid_until = kNow - 10;
      if (shape == 4) valid_from = kNow + 10;
      if (shape != 5) {  // shape 5: a full-text row without its canonical row
        ASSERT_TRUE(conn().execute(
            "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, logical_id, state, superseded_at, "
            "valid_from, valid_until) VALUES(?1, ?2, ?3, 'test', ?4, ?5, ?6, ?7, ?8)",
            c, kind, body, "n" + std::to_string(c), state, superseded_at, valid_from, valid_until));
        // An attribute row is written only when the body is valid JSON carrying a topic, so
        // attribute filters and bodies agree, and non-JSON or cut-short bodies have none.
        ASSERT_TRUE(conn().execute(
            "INSERT INTO canonical_attributes(write_cursor, attr_name, attr_value) SELECT ?1, 'topic', "
            "json_extract(?2, '$.topic') WHERE json_valid(?2) AND json_extract(?2, '$.topic') IS NOT NULL",
            c, body));
        // Rows without a batch time get vector rows only when `old_vectors` is set, and then about
        // one in twelve.
        const bool may_embed = recorded[static_cast<size_t>(c)] || old_vectors;
        if (may_embed && rng() % 12 == 0) vectors.push_back({c, text, kind});
      }
      // Rowids run odd and in reverse cursor order (cursor 1 gets 2399, cursor 1200 gets 1 when
      // nodes is 1200), so index order never matches cursor order; shape-5 nodes still get this
      // row.
      ASSERT_TRUE(conn().execute("INSERT INTO search_index(rowid, body, kind, write_cursor) VALUES(?1, ?2, ?3, ?4)",
                                 (nodes - c) * 2 + 1, text, kind, c));
    }
    for (int64_t e = 0; e < edges; ++e) {
      const int64_t c = nodes + 1 + e;
      const std::string text = next_text();
      // Edges run from n1 to n<e>; about one in ten is superseded at its own cursor and about one
      // in ten invalid since kNow - 5; their bodies carry no topic.
      ASSERT_TRUE(conn().execute(
          "INSERT INTO canonical_edges(write_cursor, kind, from_id, to_id, source_id, logical_id, superseded_at, body, "
          "t_invalid) VALUES(?1, 'cites', 'n1', ?2, 'test', ?3, ?4, ?5, ?6)",
          c, "n" + std::to_string(e), "e" + std::to_string(e),
          rng() % 10 == 0 ? std::optional<int64_t>(c) : std::optional<int64_t>(), body_of(text, ""),
          rng() % 10 == 0 ? std::optional<int64_t>(kNow - 5) : std::optional<int64_t>()));
      ASSERT_TRUE(
          conn().execute("INSERT INTO search_index_edges(body, kind, write_cursor) VALUES(?1, 'cites', ?2)", text, c));
      // Edge vectors come only from timed batches, whatever `old_vectors` says.
      if (recorded[static_cast<size_t>(c)] && rng() % 12 == 0) vectors.push_back({c, text, "edge_fact"});
    }
    // Vector rows (at most 190, so that the pre-selection holds every row a filter keeps):
    // one vector per text, stored when the row's batch was or later; an older build's
    // rows at any time.
    if (vectors.size() > 190) vectors.resize(190);
    for (const auto& [cursor, text, kind] : vectors) {
      const std::vector<uint8_t> bytes = encode_vector_bytes(vector_of(std::hash<std::string>{}(text)));
      auto created = recorded_creation_time(conn(), cursor);
      ASSERT_TRUE(created.has_value());
      // A timed row is stored at its batch time or up to 3 later; an untimed row at 4990 to 5029,
      // plus the same jitter.
      const int64_t stored = created->value_or(4990 + static_cast<int64_t>(rng() % 40)) + static_cast<int64_t>(rng() % 4);
      // The source type is resolved from the kind, with "article" when none resolves.
      VectorRowInsert row{cursor, bytes, bytes, resolve_source_type(kind).value_or("article"), kind, stored};
      ASSERT_TRUE(insert_vector_row_if_absent(conn(), row).has_value());
    }
    exec("COMMIT");
  }

  std::string query(std::mt19937& rng) const {
    static const char* const kWords[] = {"amber", "cobalt", "ember", "glacier", "ibis", "kelp", "moss", "onyx",
                                         "quartz", "shale", "tundra", "zzzunheard"};
    // "zzzunheard" is in no body, so some queries match nothing or only partly.
    std::string text = kWords[rng() % std::size(kWords)];
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) text += std::string(" ") + kWords[rng() % std::size(kWords)];
    return text;
  }

  std::vector<SearchFilter> filters() const {
    std::vector<SearchFilter> out;
    // "7" matches only the numeric status, "" the empty-text status, and "zzz" nothing.
    for (const char* status : {"open", "done", "rare", "", "7", "zzz"}) {
      out.emplace_back();
      out.back().status = status;
    }
    for (const char* topic : {"rare", "common"}) {
      out.emplace_back();
      out.back().attributes = {{"topic", topic}};
    }
    // last_time_ - 3 keeps only the latest few batches, last_time_ - 40 more of them, and 0 every
    // timed row.
    for (int64_t after : {last_time_ - 3, last_time_ - 40, int64_t{0}}) {
      out.emplace_back();
      out.back().created_after = after;
    }
    SearchFilter f;
    f.status = "open";
    f.kind = "note";
    out.push_back(f);
    f = {};
    f.status = "rare";
    f.created_after = last_time_ - 40;
    out.push_back(f);
    f = {};
    f.status = "done";
    f.attributes = {{"topic", "rare"}};
    out.push_back(f);
    f = {};
    f.source_type = "article";
    f.status = "open";
    out.push_back(f);
    f = {};
    // "cites" is the edge kind, so this filter is aimed at the edge arm.
    f.kind = "cites";
    f.status = "open";
    out.push_back(f);
    return out;
  }

  int64_t last_time_ = 0;
};

struct View {
  const char* name;
  int64_t instant;
  bool out_of_window;
};

TEST_P(FilterCandidatesTest, ArmsEqualReadingEveryMatchWithTheFilterOnEachRow) {
  const uint32_t seed = GetParam();
  build(seed, 1200, 200, seed % 2 == 0);
  std::mt19937 rng(seed * 7919);
  // "any time" uses instant 0 with out_of_window set, so rows outside their windows count as well.
  const View views[] = {{"now", kNow, false}, {"any time", 0, true}};
  const std::vector<SearchFilter> table = filters();
  const uint64_t heads_before = candidate_heads_read();
  int arms = 0;
  // The query loop stops after the first failure so that a fault reports once rather than for
  // every filter.
  for (int q = 0; q < 6 && !HasFailure(); ++q) {
    const std::string text = query(rng);
    const std::vector<std::string> phrases = query::text_query_phrases(text);
    const std::string expression = query::join_query_phrases(phrases);
    const std::vector<uint8_t> query_vector = encode_vector_bytes(vector_of(rng()));
    for (const SearchFilter& filter : table) {
      const HitAcceptor nodes_accept = [this, &filter](const SearchHit& hit) {
        return text_hit_passes_filter(conn(), hit.write_cursor, hit.kind, &filter);
      };
      const HitAcceptor edges_accept = [this, &filter](const SearchHit& hit) {
        return edge_fts_hit_passes_filter(conn(), hit.write_cursor, hit.kind, &filter);
      };
      // Vector hits can be nodes or edges, so each is checked by the acceptor of its own table.
      const HitAcceptor vector_accept = [&](const SearchHit& hit) {
        return hit.branch == SearchBranch::TextEdge ? edges_accept(hit) : nodes_accept(hit);
      };
      // The default bound and a small bound of 40 are both compared, so the tight bound is
      // exercised as well.
      for (size_t most : {kFilterCandidatesMost, size_t{40}}) {
        auto candidates = filter_candidates(conn(), filter, most);
        ASSERT_TRUE(candidates.has_value()) << candidates.error().message;
        for (const View& view : views) {
          LexicalInput every{expression, view.instant, view.out_of_window, phrases};
          LexicalInput few = every;
          // When the expected holds no candidate set, `few` stays without candidates and runs the
          // same road as `every`.
          few.candidates = *candidates ? &**candidates : nullptr;
          const std::string trace = text + " / filter " + std::to_string(&filter - table.data()) + " / most " +
                                    std::to_string(most) + " / " + view.name;
          for (std::optional<uint64_t> bodies : {std::optional<uint64_t>(1), std::optional<uint64_t>(7),
                                                 std::optional<uint64_t>()}) {
            SCOPED_TRACE(trace + " / head " + (bodies ? std::to_string(*bodies) : "all"));
            // The reference arms read every match with pruning off and check the filter on each
            // row; the arms compared with them run with pruning on and the candidates.
            set_lexical_pruning(false);
            auto node_ref = node_lexical_arm(conn(), every, LexicalReach{bodies, std::nullopt}, nodes_accept);
            auto edge_ref = edge_lexical_arm(conn(), every, bodies, edges_accept);
            set_lexical_pruning(true);
            auto node_got = node_lexical_arm(conn(), few, LexicalReach{bodies, std::nullopt}, nodes_accept);
            auto edge_got = edge_lexical_arm(conn(), few, bodies, edges_accept);
            ASSERT_TRUE(node_ref && edge_ref && node_got && edge_got);
            // Whole hit lists are compared, so bodies, ids, exact BM25 values and order must all
            // agree.
            ASSERT_EQ(*node_got, *node_ref);
            ASSERT_EQ(*edge_got, *edge_ref);
            arms += 2;
          }
          for (uint64_t limit : {1, 5, 10}) {
            SCOPED_TRACE(trace + " / vector limit " + std::to_string(limit));
            VectorArmInput input{query_vector, query_vector, &filter, limit, 10, view.instant, view.out_of_window,
                                 vector_accept};
            auto vector_ref = run_vector_arm(conn(), input);
            // The only difference from the reference run is the candidate set.
            input.candidates = few.candidates;
            auto vector_got = run_vector_arm(conn(), input);
            ASSERT_TRUE(vector_ref && vector_got);
            ASSERT_EQ(*vector_got, *vector_ref);
            ++arms;
          }
        }
      }
    }
  }
  const uint64_t heads = candidate_heads_read() - heads_before;
  std::printf("%d arms compared, %llu lexical heads read from candidates\n", arms,
              static_cast<unsigned long long>(heads));
  // For example, 720 arms need more than 60 heads read from candidates (60 * 4 = 240 = 720 / 3).
  EXPECT_GT(heads * 4, static_cast<uint64_t>(arms) / 3);  // a good share took the candidates' road
}

INSTANTIATE_TEST_SUITE_P(Seeds, FilterCandidatesTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace korvane
