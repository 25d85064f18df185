// The engine's non-search reads: each checks the engine's state, then runs as one request
// on the next reader thread.
#include "engine/read/collection_reads.h"
#include "engine/engine.h"
#include "engine/read/node_reads.h"

namespace korvane {

Result<std::optional<NodeRecord>> Engine::read_get(const std::string& logical_id, const ReadView& view,
                                                    const time::Interruption& interruption) {
  // A single get is a one-id get_many, so it shares the closing check and the reader dispatch.
  auto many = read_get_many({logical_id}, view, interruption);
  if (!many) return std::unexpected(many.error());
  if (many->empty()) return std::optional<NodeRecord>();
  // The front entry is already an optional, so a node that is missing or outside the view comes
  // back as an empty optional, not as an error.
  return std::move(many->front());
}

Result<std::vector<std::optional<NodeRecord>>> Engine::read_get_many(const std::vector<std::string>& logical_ids,
                                                                     const ReadView& view,
                                                                     const time::Interruption& interruption) {
  using Answer = std::vector<std::optional<NodeRecord>>;
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  // An empty id list is answered at once with an empty vector and never occupies a reader thread.
  if (logical_ids.empty()) return Answer();
  // The answer has one optional per input id, in the caller's order and with duplicates repeated,
  // because read_get_many_in_tx maps each input id back to its row.
  return dispatch_read<Answer>(
      [ids = logical_ids, view](ReaderContext& ctx) { return read_get_many_in_tx(ctx, ids, view); }, interruption);
}

Result<std::vector<NodeRecord>> Engine::read_list(const std::string& kind, const std::vector<Predicate>& predicates,
                                                  uint64_t limit, const ReadView& view,
                                                  const time::Interruption& interruption) {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  // Each path is checked against the allowlist before dispatch, because clause_sql splices the
  // path into the SQL text; one bad path fails the call with an invalid-filter error and runs
  // nothing.
  for (const Predicate& predicate : predicates) {
    if (auto ok = check_predicate_path(predicate.path()); !ok) return std::unexpected(ok.error());
  }
  return dispatch_read<std::vector<NodeRecord>>(
      [kind, predicates, limit, view](ReaderContext& ctx) {
        return read_list_in_tx(ctx, kind, predicates, limit, view);
      },
      interruption);
}

Result<std::vector<NodeRecord>> Engine::read_list_filter(const std::string& kind, const Filter& filter,
                                                         uint64_t limit, const ReadView& view,
                                                         const time::Interruption& interruption) {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  // Lowering fails on a path error. It yields no list when a kind or source-type term rules out
  // every node of this kind.
  auto predicates = lower_for_read_list(filter, kind);
  if (!predicates) return std::unexpected(predicates.error());
  // When no node can match, the answer is empty and no read is dispatched.
  if (!*predicates) return std::vector<NodeRecord>();
  // read_list checks the closing flag again and re-checks every lowered predicate's path.
  return read_list(kind, **predicates, limit, view, interruption);
}

Result<std::vector<OpStoreRow>> Engine::read_collection_dispatch(const std::string& collection,
                                                                 std::optional<int64_t> after_id, uint64_t limit,
                                                                 const time::Interruption& interruption) {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  // after_id and limit reach the reader unchanged; read_collection_in_tx treats an absent or
  // non-positive id as the start and caps the limit at kMaxCollectionPage.
  return dispatch_read<std::vector<OpStoreRow>>(
      [collection, after_id, limit](ReaderContext& ctx) {
        return read_collection_in_tx(ctx, collection, after_id, limit);
      },
      interruption);
}

Result<std::vector<BoundaryCrossing>> Engine::crossed_boundary_since(int64_t since, const ReadView& view,
                                                                      const time::Interruption& interruption) {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  // since is the exclusive lower end of the interval; the view supplies the upper end.
  return dispatch_read<std::vector<BoundaryCrossing>>(
      [since, view](ReaderContext& ctx) { return read_crossed_boundary_in_tx(ctx, since, view); }, interruption);
}

}  // namespace korvane
