/*
 * Counts the rows still waiting for an embedding and turns that count, together with whether an
 * embedder is configured and usable, into one of four readiness states. Pending node rows are
 * canonical nodes of a vector kind written after the projection cursor with no terminal record.
 * Pending edges come from the shared pending-edge clause and all count under the kind edge_fact.
 * Only the Blocked state carries EmbedderRequiredDetails, built by embedder_required_for.
 */
#include "engine/projection/embedding_readiness.h"

#include "engine/projection/pending_projection.h"
#include "engine/projection/projection_cursor.h"
#include "engine/store/read_view.h"

namespace korvane {

namespace {

constexpr std::string_view kRequiredCode = "KVN_EMBEDDER_REQUIRED";
constexpr std::string_view kDocumentationBase = "https://korvane.dev/errors/";

}  // namespace

// The trailing return maps a value outside the enumerators to ready.
std::string_view readiness_state_word(ReadinessState state) {
  switch (state) {
    case ReadinessState::Ready: return "ready";
    case ReadinessState::Processing: return "processing";
    case ReadinessState::Deferred: return "deferred";
    case ReadinessState::Blocked: return "blocked";
  }
  return "ready";
}

EmbedderRequiredDetails embedder_required_for(const std::vector<std::string>& affected_kinds) {
  EmbedderRequiredDetails details;
  details.remediations = {"configure_default_embedder", "configure_caller_embedder", "submit_non_embedding_input"};
  details.code = kRequiredCode;
  details.operation = "vector_projection";
  // Any edge_fact among the kinds switches the operation to graph_edge_body_projection, wherever
  // it sits in the list.
  for (const std::string& kind : affected_kinds) {
    if (kind == "edge_fact") details.operation = "graph_edge_body_projection";
  }
  details.state = readiness_state_word(ReadinessState::Blocked);
  // The documentation address is the base followed by the error code.
  details.documentation_url = std::string(kDocumentationBase) + std::string(kRequiredCode);
  return details;
}

sql::SqlResult<EmbeddingReadiness> compute_embedding_readiness(sql::Connection& conn, bool has_embedder, bool usable) {
  auto cursor = load_projection_cursor(conn);
  if (!cursor) return std::unexpected(cursor.error());
  const std::string sql =
      "SELECT kind, COUNT(*) FROM ( SELECT canonical_nodes.kind AS kind FROM canonical_nodes JOIN "
      "_korvane_vector_kinds ON _korvane_vector_kinds.kind = canonical_nodes.kind LEFT JOIN "
      "_korvane_projection_terminal ON _korvane_projection_terminal.write_cursor = canonical_nodes.write_cursor "
      "WHERE canonical_nodes.write_cursor > ?1 AND _korvane_projection_terminal.write_cursor IS NULL UNION ALL "
      "SELECT 'edge_fact' AS kind " +
      pending_edge_projection_from_where(2) + " ) GROUP BY kind ORDER BY kind";
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // The cursor binds ?1; the second value, the query clock, goes to the parameter the edge clause
  // was built to use.
  if (auto ok = stmt->bind_all(static_cast<int64_t>(*cursor), read_query_clock()); !ok) {
    return std::unexpected(ok.error());
  }
  EmbeddingReadiness readiness;
  readiness.usable_embedder = usable;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    readiness.affected_kinds.push_back(stmt->column_text(0));
    readiness.pending_count += static_cast<uint64_t>(stmt->column_int64(1));
  }
  // The states are chosen in order: nothing pending is Ready whatever the embedder; a usable
  // embedder gives Processing; one configured but unusable gives Deferred; none at all gives
  // Blocked.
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

}  // namespace korvane
