/*
 * Prepares the vector index for a write batch before the batch commits. Enrolment looks at each
 * distinct node kind once, skips kinds with no source type or already indexed, and asks whether a
 * vector projection is declared only once, on the first kind that would need it. The jobs list one
 * entry per node item of an indexed kind, repeated kinds included.
 */
#include "engine/write/batch_enrolment.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/projection/vector_enrolment.h"
#include "engine/store/storage_failure.h"

namespace korvane {

Result<bool> enrol_batch_vector_kinds(sql::Connection& conn, const std::vector<PreparedWrite>& items,
                                      bool embedder_usable) {
  if (!embedder_usable) return false;
  std::vector<std::string> collected;
  std::set<std::string_view> seen;
  std::optional<bool> declared;
  for (const PreparedWrite& item : items) {
    const auto* node = std::get_if<NodeWrite>(&item);
    // seen holds views into the items' own kind strings, so it stays valid while items lives; a
    // kind met again skips every lookup.
    if (!node || !seen.insert(node->kind).second) continue;
    if (!resolve_source_type(node->kind)) continue;
    auto indexed = kind_is_vector_indexed(conn, node->kind);
    if (!indexed) return fail_storage(indexed.error(), conn);
    if (*indexed) continue;
    if (!declared) {
      auto d = vector_projection_declared(conn);
      if (!d) return fail_storage(d.error(), conn);
      declared = *d;
    }
    if (*declared) collected.push_back(node->kind);
  }
  // Nothing to enrol answers false without touching the index.
  if (collected.empty()) return false;
  return enrol_and_unstrand(conn, collected);
}

Result<std::vector<ProjectionJob>> collect_projection_jobs(sql::Connection& conn,
                                                           const std::vector<PreparedWrite>& items) {
  std::vector<ProjectionJob> jobs;
  for (const PreparedWrite& item : items) {
    const auto* node = std::get_if<NodeWrite>(&item);
    if (!node) continue;
    auto indexed = kind_is_vector_indexed(conn, node->kind);
    if (!indexed) return fail_storage(indexed.error(), conn);
    if (*indexed) jobs.push_back(ProjectionJob{node->kind, node->body, 0});
  }
  return jobs;
}

}  // namespace korvane
