// The engine's graph read: the neighbours of a node.
#include "engine/engine.h"
#include "engine/read/graph_traversal.h"

namespace korvane {

// Rejects the call at once while the engine is closing, then accepts only a depth of 1, 2 or 3, so
// a depth of 0 or 4 fails with an invalid-argument error naming the value before any reader work
// is queued.
Result<std::vector<NodeRecord>> Engine::graph_neighbors(std::string_view logical_id, uint32_t depth,
                                                        TraversalDirection direction, const ReadView& view,
                                                        const time::Interruption& interruption) {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  if (depth < 1 || depth > 3) {
    return fail(EngineError::invalid_argument("traversal depth " + std::to_string(depth) +
                                              " is out of range; must be 1, 2, or 3"));
  }
  // The root is copied into an owned string and the view, depth and direction are captured by
  // value, so the queued read does not view the caller's storage.
  return dispatch_read<std::vector<NodeRecord>>(
      [root = std::string(logical_id), depth, direction, view](ReaderContext& ctx)
          -> sql::SqlResult<std::vector<NodeRecord>> {
        // The reader transaction stays open until the lambda returns, so the whole recursive
        // statement runs in one snapshot.
        auto tx = begin_attributed_reader_tx(ctx);
        if (!tx) return std::unexpected(tx.error());
        return read_neighbors(ctx.connection, root, depth, direction, view);
      },
      interruption);
}

}  // namespace korvane
