// Reconfiguring the projection registry: which changes are destructive, how a change is
// described, and the dense-arm questions configuration and the status read ask of the
// registry. Engine::configure_projections, read_projections and read_projection_status
// (engine/projection/projection_configuration.cc) are built from these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/projection/projection_registry.h"
#include "platform/sqlite/connection.h"

namespace korvane {

enum class RuntimeUnavailabilityReason : uint8_t { None = 0, NoRuntime = 1, VectorEquivalenceDisabled = 2 };
std::string_view runtime_unavailability_reason_word(RuntimeUnavailabilityReason reason);

// Not DenseReadiness: the extra first value is for projections without a dense arm.
enum class ProjectionDenseReadiness : uint8_t { NotDeclared = 0, Unavailable = 1, Embedding = 2, Ready = 3 };
std::string_view projection_dense_readiness_word(ProjectionDenseReadiness readiness);

struct ProjectionRuntimeStatusEntry {
  std::string name;
  ProjectionDenseReadiness dense_readiness = ProjectionDenseReadiness::NotDeclared;
  friend bool operator==(const ProjectionRuntimeStatusEntry&, const ProjectionRuntimeStatusEntry&) = default;
};

struct ProjectionRuntimeStatus {
  bool runtime_embedder_available = false;
  RuntimeUnavailabilityReason runtime_unavailability_reason = RuntimeUnavailabilityReason::NoRuntime;
  std::vector<ProjectionRuntimeStatusEntry> projections;
  std::vector<std::string> vector_unsupported_kinds;
};

// True when replacing `stored` by `next` would lose something: a role, a full-text or
// vector sub-target (or its tokenizer/embedder name), or the source path. Adding roles or
// sub-targets is not destructive.
bool is_destructive_projection_change(const StoredProjection& stored, const StoredProjection& next);

// What such a change loses, e.g. "role 'searchable' removed; source path changed";
// "incompatible change" when nothing is lost.
std::string describe_projection_delta(const StoredProjection& stored, const StoredProjection& next);

// True when the registry declares vector sub-targets but none of them can govern a
// dense arm (none has the searchable role).
sql::SqlResult<bool> registry_governs_an_inert_dense_arm(sql::Connection& conn);

// The eligible node kinds, in order, that have no vector source type.
sql::SqlResult<std::vector<std::string>> unsupported_vector_kinds(sql::Connection& conn);

// A name as a string literal: double quotes, with quote, backslash and control
// characters escaped.
std::string quoted_projection_name(std::string_view name);

}  // namespace korvane
