// How much vector work is waiting and whether it can be done, and the status of the
// projection runtime as the registry sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

enum class ReadinessState : uint8_t { Ready = 0, Processing = 1, Deferred = 2, Blocked = 3 };
std::string_view readiness_state_word(ReadinessState state);

struct EmbeddingReadiness {
  ReadinessState state = ReadinessState::Ready;
  bool usable_embedder = false;
  uint64_t pending_count = 0;
  std::vector<std::string> affected_kinds;  // ascending
  std::optional<EmbedderRequiredDetails> details;  // exactly when blocked
  // Why the background runtime's last commit of vectors failed (the database file and the
  // system's reason), until one goes through: the rows then wait for the disk, not for
  // the embedder.
  std::optional<std::string> last_commit_failure;
};

// The details of an EmbedderRequiredError for the given pending kinds.
EmbedderRequiredDetails embedder_required_for(const std::vector<std::string>& affected_kinds);

// Pending rows per kind on `conn`; state from whether an embedder is configured and usable.
sql::SqlResult<EmbeddingReadiness> compute_embedding_readiness(sql::Connection& conn, bool has_embedder,
                                                               bool usable);

}  // namespace korvane
