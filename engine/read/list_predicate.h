// Conditions on a node's JSON body for list reads: predicates on a fixed allowlist of
// JSON paths, the filter terms that lower to them, and the SQL clause of each predicate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/engine_error.h"

namespace korvane {

using PredicateValue = std::variant<int64_t, std::string, bool>;

enum class ComparisonOp : uint8_t { Gt = 0, Gte = 1, Lt = 2, Lte = 3 };

// ">", ">=", "<", "<=".
std::string_view comparison_op_sql(ComparisonOp op);

// The JSON paths a predicate may name (exact, case-sensitive).
inline constexpr std::array<std::string_view, 6> kPredicatePathAllowlist = {
    "$.tags", "$.kind", "$.status", "$.priority", "$.created_at", "$.action_kind"};

bool predicate_path_allowed(std::string_view path);
// InvalidFilterError "path '<path>' is not in the predicate path allowlist" unless allowed.
Result<void> check_predicate_path(std::string_view path);

class Predicate {
 public:
  // Equality (no operator) or comparison; both refuse a path outside the allowlist.
  static Result<Predicate> json_path_eq(std::string path, PredicateValue value);
  static Result<Predicate> json_path_compare(std::string path, PredicateValue value, ComparisonOp op);

  const std::string& path() const { return path_; }
  const PredicateValue& value() const { return value_; }
  // Absent for equality.
  const std::optional<ComparisonOp>& op() const { return op_; }

  // The predicate's condition with its value bound to ?n. Its value term is the
  // expression of the path's index (filter_lookups.h), which the statement may then read
  // by; with `by_index` false the term is written so that no index serves it.
  std::string clause_sql(int n, bool by_index = true) const;

  friend bool operator==(const Predicate&, const Predicate&) = default;

 private:
  Predicate(std::string path, PredicateValue value, std::optional<ComparisonOp> op)
      : path_(std::move(path)), value_(std::move(value)), op_(op) {}
  std::string path_;
  PredicateValue value_;
  std::optional<ComparisonOp> op_;
};

struct FilterTerm {
  struct SourceType {
    std::string value;
  };
  struct Kind {
    std::string value;
  };
  struct CreatedAfter {
    int64_t value = 0;
  };
  struct Status {
    std::string value;
  };
  struct Json {
    Predicate predicate;
  };
  std::variant<SourceType, Kind, CreatedAfter, Status, Json> term;
};

using Filter = std::vector<FilterTerm>;

// The predicates a filter means for nodes of `kind`, in term order; nothing when no node
// of that kind can match (a source-type or kind term that differs).
Result<std::optional<std::vector<Predicate>>> lower_for_read_list(const Filter& filter, std::string_view kind);

}  // namespace korvane
