/*
 * Reports how much vector projection work is pending, whether it can go ahead, and the wire words
 * for these states. compute_embedding_readiness counts, per kind, the nodes past the projection
 * cursor that have no terminal row, together with the pending edge projections. It then picks a
 * state from whether any work exists, whether the embedder is usable and whether one is
 * configured. compute_projection_status gives the runtime's availability and one dense readiness
 * that every searchable, vector-declared projection shares.
 */
#include "engine/embedding_readiness.h"

#include "engine/pending_projection.h"
#include "engine/projection_cursor.h"
#include "engine/projection_registry.h"
#include "engine/read_view.h"
#include "engine/vector_enrolment.h"

namespace korvane {

namespace {

// Used as the details' code and also appended to the documentation base to form the error's
// documentation address.
constexpr std::string_view kRequiredCode = "KVN_EMBEDDER_REQUIRED";
constexpr std::string_view kDocumentationBase = "https://korvane.dev/errors/";

}  // namespace

std::string_view readiness_state_word(ReadinessState state) {
  switch (state) {
    case ReadinessState::Ready: return "ready";
    case ReadinessState::Processing: return "processing";
    case ReadinessState::Deferred: return "deferred";
    case ReadinessState::Blocked: return "blocked";
  }
  // Reached only for a value outside the four enumerators, which reads as "ready".
  return "ready";
}

EmbedderRequiredDetails embedder_required_for(const std::vector<std::string>& affected_kinds) {
  EmbedderRequiredDetails details;
  details.remediations = {"configure_default_embedder", "configure_caller_embedder", "submit_non_embedding_input"};
  details.code = kRequiredCode;
  details.operation = "vector_projection";
  // If any affected kind is edge_fact, the operation is the edge one. For example, {"doc",
  // "edge_fact"} gives graph_edge_body_projection, while {"doc"} keeps vector_projection.
  for (const std::string& kind : affected_kinds) {
    if (kind == "edge_fact") details.operation = "graph_edge_body_projection";
  }
  details.state = readiness_state_word(ReadinessState::Blocked);
  details.documentation_url = std::string(kDocumentationBase) + std::string(kRequiredCode);
  return details;
}

sql::SqlResult<EmbeddingReadiness> compute_embedding_readiness(sql::Connection& conn, bool has_embedder, bool usable) {
  auto cursor = load_projection_cursor(conn);
  if (!cursor) return std::unexpected(cursor.error());
  // The first branch counts nodes of vector kinds that were written after the cursor and have no
  // terminal row. The second branch labels each pending edge 'edge_fact', using the edge clause
  // built with parameter 2. Grouping by kind in sorted order makes affected_kinds sorted and free
  // of duplicates.
  const std::string sql =
      "SELECT kind, COUNT(*) FROM ( SELECT canonical_nodes.kind AS kind FROM canonical_nodes JOIN "
      "_korvane_vector_kinds ON _korvane_vector_kinds.kind = canonical_nodes.kind LEFT JOIN "
      "_korvane_projection_terminal ON _korvane_projection_terminal.write_cursor = canonical_nodes.write_cursor "
      "WHERE canonical_nodes.write_cursor > ?1 AND _korvane_projection_terminal.write_cursor IS NULL UNION ALL "
      "SELECT 'edge_fact' AS kind " +
      pending_edge_projection_from_where(2) + " ) GROUP BY kind ORDER BY kind";
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // ?1 is the projection cursor, and ?2 is the query clock that the edge clause reads.
  if (auto ok = stmt->bind_all(static_cast<int64_t>(*cursor), read_query_clock()); !ok) {
    return std::unexpected(ok.error());
  }
  EmbeddingReadiness readiness;
  readiness.usable_embedder = usable;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // A step that yields no row means the result is exhausted.
    if (!*row) break;
    readiness.affected_kinds.push_back(stmt->column_text(0));
    // Sums the counts over all kinds. With doc 3 and edge_fact 2, affected_kinds is {doc,
    // edge_fact} and pending_count is 5.
    readiness.pending_count += static_cast<uint64_t>(stmt->column_int64(1));
  }
  // With nothing pending the state is Ready even without an embedder. Only the Blocked case, with
  // no embedder configured, carries the remediation details.
  if (readiness.affected_kinds.empty()) {
    readiness.state = ReadinessState::Ready;
  } else if (usable) {
    readiness.state = ReadinessState::Processing;
  } else if (has_embedder) {
    readiness.state = ReadinessState::Deferred;
  } else {
    readiness.state = ReadinessState::Blocked;
    readiness.details = embedder_required_for(readiness.affected_kinds);
  }
  return readiness;
}

std::string_view runtime_unavailability_word(RuntimeUnavailability reason) {
  switch (reason) {
    case RuntimeUnavailability::None: return "none";
    case RuntimeUnavailability::NoRuntime: return "no_runtime";
    case RuntimeUnavailability::VectorEquivalenceDisabled: return "vector_equivalence_disabled";
  }
  return "none";
}

std::string_view projection_dense_readiness_word(ProjectionDenseReadiness readiness) {
  switch (readiness) {
    case ProjectionDenseReadiness::NotDeclared: return "not_declared";
    case ProjectionDenseReadiness::Unavailable: return "unavailable";
    case ProjectionDenseReadiness::Embedding: return "embedding";
    case ProjectionDenseReadiness::Ready: return "ready";
  }
  return "not_declared";
}

sql::SqlResult<ProjectionRuntimeStatus> compute_projection_status(sql::Connection& conn, bool has_embedder,
                                                                  bool dense_disabled) {
  ProjectionRuntimeStatus status;
  const bool usable = has_embedder && !dense_disabled;
  status.runtime_embedder_available = usable;
  // When both conditions apply, dense_disabled takes precedence over a missing embedder and gives
  // VectorEquivalenceDisabled.
  status.runtime_unavailability_reason = usable           ? RuntimeUnavailability::None
                                         : dense_disabled ? RuntimeUnavailability::VectorEquivalenceDisabled
                                                          : RuntimeUnavailability::NoRuntime;
  auto registry = load_projection_registry(conn);
  if (!registry) return std::unexpected(registry.error());
  auto governs = [](const StoredProjection& p) { return p.has_role(ProjectionRole::Searchable) && p.vector_declared; };
  bool declared = false;
  // True if at least one projection is both searchable and vector-declared.
  for (const auto& [name, stored] : *registry) declared = declared || governs(stored);

  ProjectionDenseReadiness shared = ProjectionDenseReadiness::NotDeclared;
  if (declared) {
    if (!usable) {
      shared = ProjectionDenseReadiness::Unavailable;
    } else {
      // Pending work is looked up only when the embedder is usable; otherwise the readiness is
      // Unavailable without a query.
      auto pending = connection_has_pending_projection_work(conn);
      if (!pending) return std::unexpected(pending.error());
      shared = *pending ? ProjectionDenseReadiness::Embedding : ProjectionDenseReadiness::Ready;
    }
    // Kinds whose source type does not resolve are listed only when some projection declares
    // vectors.
    auto kinds = vector_eligible_node_kinds(conn);
    if (!kinds) return std::unexpected(kinds.error());
    for (std::string& kind : *kinds) {
      if (!resolve_source_type(kind)) status.vector_unsupported_kinds.push_back(std::move(kind));
    }
  }
  for (const auto& [name, stored] : *registry) {
    // Projections that are not searchable vector projections report NotDeclared whatever the
    // runtime's state; the order follows the registry's iteration.
    status.projections.push_back({name, governs(stored) ? shared : ProjectionDenseReadiness::NotDeclared});
  }
  return status;
}

}  // namespace korvane
