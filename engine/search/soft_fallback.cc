/*
 * Steps kSoftFallbackSql once with the match bound: any row yields the Vector marker, and every
 * prepare, bind or step failure yields nothing.
 */
#include "engine/search/soft_fallback.h"

namespace korvane {

std::optional<SoftFallback> check_soft_fallback(sql::Connection& connection, std::string_view fts_match) {
  auto stmt = connection.prepare_cached(kSoftFallbackSql);
  if (!stmt) return std::nullopt;
  if (!stmt->bind_text(1, fts_match)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return SoftFallback{SearchBranch::Vector};
}

}  // namespace korvane
