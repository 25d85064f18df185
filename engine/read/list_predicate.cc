/*
 * Builds and renders conditions on a node's JSON body for list reads. A Predicate is built only by
 * its two factories, which check the path against the allowlist. clause_sql turns it into an SQL
 * condition whose type test depends on the value's alternative. lower_for_read_list turns a
 * Filter's terms into predicates in order, or into nothing when a kind or source-type term cannot
 * hold.
 */
#include "engine/read/list_predicate.h"


#include "engine/projection/vector_enrolment.h"
#include "engine/store/filter_lookups.h"

namespace korvane {

std::string_view comparison_op_sql(ComparisonOp op) {
  switch (op) {
    case ComparisonOp::Gt: return ">";
    case ComparisonOp::Gte: return ">=";
    case ComparisonOp::Lt: return "<";
    case ComparisonOp::Lte: return "<=";
  }
  return "=";
}

bool predicate_path_allowed(std::string_view path) {
  for (std::string_view allowed : kPredicatePathAllowlist) {
    // The match is an exact byte comparison, so "$.Status" is refused.
    if (path == allowed) return true;
  }
  return false;
}

Result<void> check_predicate_path(std::string_view path) {
  if (predicate_path_allowed(path)) return {};
  return fail(EngineError::invalid_filter("path '" + std::string(path) + "' is not in the predicate path allowlist"));
}

Result<Predicate> Predicate::json_path_eq(std::string path, PredicateValue value) {
  if (auto ok = check_predicate_path(path); !ok) return std::unexpected(ok.error());
  return Predicate(std::move(path), std::move(value), std::nullopt);
}

Result<Predicate> Predicate::json_path_compare(std::string path, PredicateValue value, ComparisonOp op) {
  if (auto ok = check_predicate_path(path); !ok) return std::unexpected(ok.error());
  return Predicate(std::move(path), std::move(value), op);
}

std::string Predicate::clause_sql(int n, bool by_index) const {
  // The path is spliced between single quotes; only allowlisted paths (which hold no
  // quote) get here, so no caller text reaches the statement. The statement holds
  // json_valid(body) before the clauses, so the path's value is json_extract's. A unary
  // plus changes no value (the expression has no affinity) but matches no index.
  const std::string& p = path_;
  const std::string op(op_ ? comparison_op_sql(*op_) : "=");
  std::string clause = std::string(by_index ? "" : "+") + path_value_sql(p) + " " + op + " ?" + std::to_string(n);
  // An integer value also requires a JSON integer at the path, so a real or a text there never
  // matches.
  if (std::holds_alternative<int64_t>(value_)) {
    clause += " AND json_type(body, '" + p + "') = 'integer'";
  } else if (std::holds_alternative<bool>(value_)) {
    // Booleans bind as 1 or 0 and json_extract gives JSON true/false as 1/0, so this test keeps
    // stored integers 1 and 0 from matching.
    clause += " AND json_type(body, '" + p + "') IN ('true', 'false')";
  } else if (op_) {
    // Text: a comparison requires JSON text; equality makes no type test.
    clause += " AND json_type(body, '" + p + "') = 'text'";
  }
  return clause;
}

Result<std::optional<std::vector<Predicate>>> lower_for_read_list(const Filter& filter, std::string_view kind) {
  using Lowered = std::optional<std::vector<Predicate>>;
  std::vector<Predicate> predicates;
  for (const FilterTerm& term : filter) {
    if (const auto* source = std::get_if<FilterTerm::SourceType>(&term.term)) {
      auto resolved = resolve_source_type(kind);
      // When the kind resolves to nothing or to another source type, no node of this kind can
      // match, so the result is "no list" rather than an empty list.
      if (!resolved || *resolved != source->value) return Lowered();
    } else if (const auto* k = std::get_if<FilterTerm::Kind>(&term.term)) {
      if (k->value != kind) return Lowered();
    } else if (const auto* after = std::get_if<FilterTerm::CreatedAfter>(&term.term)) {
      // The bound is inclusive: created_after 100 becomes $.created_at >= 100, and as an integer
      // value it also demands a JSON integer.
      auto predicate = Predicate::json_path_compare("$.created_at", after->value, ComparisonOp::Gte);
      if (!predicate) return std::unexpected(predicate.error());
      predicates.push_back(std::move(*predicate));
    } else if (const auto* status = std::get_if<FilterTerm::Status>(&term.term)) {
      auto predicate = Predicate::json_path_eq("$.status", status->value);
      if (!predicate) return std::unexpected(predicate.error());
      predicates.push_back(std::move(*predicate));
    } else if (const auto* json = std::get_if<FilterTerm::Json>(&term.term)) {
      // A Json term's predicate already passed the allowlist when it was built, so it is copied in
      // as it is.
      predicates.push_back(json->predicate);
    }
  }
  // An empty list means no extra conditions, for example when a filter holds only kind terms that
  // match.
  return Lowered(std::move(predicates));
}

}  // namespace korvane
