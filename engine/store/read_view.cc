/*
 * Builds the SQL fragments that keep reads to rows that are not superseded, are active and lie
 * inside their validity window, and reads the wall clock for the instant those windows are judged
 * at.
 */
#include "engine/store/read_view.h"

#include <chrono>
#include <limits>

namespace korvane {

std::atomic<uint64_t> CLOCK_READS{0};

int64_t read_query_clock() {
  CLOCK_READS.fetch_add(1);
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before the epoch gives 0 rather than a negative instant.
  if (seconds < 0) return 0;
  return static_cast<int64_t>(seconds);  // already within int64
}

std::string ReadView::existence_sql(bool include_superseded, bool include_inactive, std::string_view alias) {
  std::string out;
  if (!include_superseded) out.append(" AND ").append(alias).append(".superseded_at IS NULL");
  if (!include_inactive) out.append(" AND ").append(alias).append(".state = 'active'");
  return out;
}

// A node is valid from valid_from up to but not including valid_until, and a NULL bound is open.
// Example: alias n and k 3 give AND (n.valid_from IS NULL OR n.valid_from <= ?3) AND
// (n.valid_until IS NULL OR n.valid_until > ?3).
std::string node_validity_sql(std::string_view alias, int k) {
  const std::string param = std::string("?").append(std::to_string(k));
  std::string out = " AND (";
  out.append(alias).append(".valid_from IS NULL OR ").append(alias).append(".valid_from <= ").append(param);
  out.append(") AND (");
  out.append(alias).append(".valid_until IS NULL OR ").append(alias).append(".valid_until > ").append(param);
  out.append(")");
  return out;
}

std::string ReadView::node_sql(std::string_view alias, int k) const {
  std::string out = existence_sql(alias);
  if (!include_out_of_window) out += node_validity_sql(alias, k);
  return out;
}

std::string FrozenView::validity_sql() const {
  if (include_out_of_window) return {};
  return node_validity_sql("canonical_nodes", 2);
}

std::string edge_validity_sql(std::string_view alias, int k) {
  std::string out = " AND (";
  out.append(alias).append(".t_invalid IS NULL OR ").append(alias).append(".t_invalid > ?").append(std::to_string(k));
  out.append(")");
  return out;
}

}  // namespace korvane
