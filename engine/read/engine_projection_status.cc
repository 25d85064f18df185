// The engine's projection status, read on a reader thread in a snapshot of its own, so
// that writes go on while it reads.
#include <algorithm>

#include "engine/engine.h"
#include "engine/projection/pending_projection.h"
#include "engine/projection/projection_configuration.h"
#include "engine/projection/projection_registry.h"
#include "engine/read/reader_pool.h"

namespace korvane {

namespace {

// What the status reads of the file, in one read snapshot: the registry, whether vector
// work is pending (asked only when a projection governs the dense arm and the embedder
// is usable) and the kinds without a source type.
struct StoredStatus {
  ProjectionRegistry registry;
  bool pending = false;
  std::vector<std::string> unsupported_kinds;
};

bool governs_dense_arm(const StoredProjection& stored) {
  return stored.has_role(ProjectionRole::Searchable) && stored.vector_declared;
}

sql::SqlResult<StoredStatus> read_stored_status(ReaderContext& ctx, bool usable) {
  auto tx = begin_attributed_reader_tx(ctx);
  if (!tx) return std::unexpected(tx.error());
  StoredStatus status;
  auto registry = load_projection_registry(ctx.connection);
  if (!registry) return std::unexpected(registry.error());
  status.registry = std::move(*registry);
  const bool governed = std::any_of(status.registry.begin(), status.registry.end(),
                                    [](const auto& entry) { return governs_dense_arm(entry.second); });
  if (!governed) return status;
  if (usable) {
    auto pending = connection_has_pending_projection_work(ctx.connection);
    if (!pending) return std::unexpected(pending.error());
    status.pending = *pending;
  }
  auto unsupported = unsupported_vector_kinds(ctx.connection);
  if (!unsupported) return std::unexpected(unsupported.error());
  status.unsupported_kinds = std::move(*unsupported);
  return status;
}

}  // namespace

Result<ProjectionRuntimeStatus> Engine::read_projection_status() {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  ProjectionRuntimeStatus status;
  const bool usable = embedder_usable();
  status.runtime_embedder_available = usable;
  status.runtime_unavailability_reason = usable                   ? RuntimeUnavailabilityReason::None
                                         : dense_disabled_.load() ? RuntimeUnavailabilityReason::VectorEquivalenceDisabled
                                                                  : RuntimeUnavailabilityReason::NoRuntime;
  // On a reader thread, in a snapshot of its own: writes go on while it reads.
  auto stored =
      dispatch_read<StoredStatus>([usable](ReaderContext& ctx) { return read_stored_status(ctx, usable); });
  if (!stored) return std::unexpected(stored.error());
  ProjectionDenseReadiness shared = ProjectionDenseReadiness::NotDeclared;
  const bool governed = std::any_of(stored->registry.begin(), stored->registry.end(),
                                    [](const auto& entry) { return governs_dense_arm(entry.second); });
  if (governed) {
    shared = !usable           ? ProjectionDenseReadiness::Unavailable
             : stored->pending ? ProjectionDenseReadiness::Embedding
                               : ProjectionDenseReadiness::Ready;
    status.vector_unsupported_kinds = std::move(stored->unsupported_kinds);
  }
  for (const auto& [name, entry] : stored->registry) {
    status.projections.push_back({name, governs_dense_arm(entry) ? shared : ProjectionDenseReadiness::NotDeclared});
  }
  return status;
}

}  // namespace korvane
