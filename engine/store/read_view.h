// Which rows a read may see: superseded rows, rows that are not active, rows outside
// their validity window, and the instant at which windows are judged. Reads append the
// clauses built here to their statements and bind the instant as a parameter.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Process-wide count of wall-clock reads for a query instant.
extern std::atomic<uint64_t> CLOCK_READS;

// Whole seconds since the epoch, clamped to [0, INT64_MAX]; counts a clock read.
int64_t read_query_clock();

struct ReadView {
  std::optional<int64_t> valid_as_of;
  bool include_superseded = false;
  bool include_inactive = false;
  bool include_out_of_window = false;

  // " AND {a}.superseded_at IS NULL" and " AND {a}.state = 'active'" unless switched off.
  static std::string existence_sql(bool include_superseded, bool include_inactive, std::string_view alias);
  std::string existence_sql(std::string_view alias) const {
    return existence_sql(include_superseded, include_inactive, alias);
  }
  // Existence clauses, then the validity clause bound to ?k (unless out of window).
  std::string node_sql(std::string_view alias, int k) const;
  // The view's instant: valid_as_of, or the clock.
  int64_t instant() const { return valid_as_of ? *valid_as_of : read_query_clock(); }

  friend bool operator==(const ReadView&, const ReadView&) = default;
};

// The node validity clause for alias a and parameter k.
std::string node_validity_sql(std::string_view alias, int k);

// A view fixed to one instant, as the search arms use it.
struct FrozenView {
  int64_t instant = 0;
  bool include_out_of_window = false;
  // The validity clause for alias canonical_nodes bound to ?2, or empty.
  std::string validity_sql() const;
};

// " AND ({a}.t_invalid IS NULL OR {a}.t_invalid > ?{k})".
std::string edge_validity_sql(std::string_view alias, int k = 2);

}  // namespace korvane
