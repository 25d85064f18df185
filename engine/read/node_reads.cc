#include "engine/read/node_reads.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "engine/store/cursor_set.h"
#include "engine/store/filter_lookups.h"

namespace korvane {

namespace {

sql::SqlResult<void> bind_predicate_value(sql::Statement& stmt, int index, const PredicateValue& value) {
  if (const auto* number = std::get_if<int64_t>(&value)) return stmt.bind_int64(index, *number);
  if (const auto* flag = std::get_if<bool>(&value)) return stmt.bind_int64(index, *flag ? 1 : 0);
  return stmt.bind_text(index, std::get<std::string>(value));
}

// Steps `stmt` to the end, handing each row to `take`.
template <class Take>
sql::SqlResult<void> for_each_row(sql::Statement& stmt, Take&& take) {
  while (true) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    KORVANE_SQL_TRY(take());
  }
}

}  // namespace

std::string get_many_sql(size_t distinct_ids, const ReadView& view) {
  std::string placeholders;
  for (size_t i = 0; i < distinct_ids; ++i) placeholders += i == 0 ? "?" : ", ?";
  return "SELECT logical_id, kind, body, write_cursor\n"
         "             FROM canonical_nodes\n"
         "             WHERE logical_id IN (" +
         placeholders + ")" + view.node_sql("canonical_nodes", static_cast<int>(distinct_ids) + 1) +
         "\n"
         "             ORDER BY write_cursor";
}

std::string list_sql(const std::vector<Predicate>& predicates, const ReadView& view, uint64_t limit, ListRoad road) {
  const int p = static_cast<int>(predicates.size());
  std::string sql = "SELECT logical_id, kind, body, write_cursor FROM canonical_nodes WHERE kind = ?1";
  sql += view.node_sql("canonical_nodes", p + 2);
  sql += " AND logical_id IS NOT NULL";
  if (p > 0) sql += " AND json_valid(body)";
  for (int i = 0; i < p; ++i) {
    sql += " AND " + predicates[static_cast<size_t>(i)].clause_sql(i + 2, road == ListRoad::ByIndex);
  }
  if (road == ListRoad::ByRows) {
    sql += " AND canonical_nodes.rowid IN (SELECT value FROM json_each(?" + std::to_string(p + 3) + "))";
  }
  // The order of the kind's index; also where a path's index (kind first) could serve
  // the kind alone.
  sql += " ORDER BY canonical_nodes.rowid";
  sql += " LIMIT " + std::to_string(std::min(limit, kMaxListLimit));
  return sql;
}

std::string list_probe_sql(const Predicate& predicate) {
  // The range term alone, as the path's index holds it (the typed test needs the body);
  // the kind read from the index entry too (a unary plus keeps the kind's own index out).
  const std::string op(predicate.op() ? comparison_op_sql(*predicate.op()) : "=");
  return "SELECT canonical_nodes.rowid FROM canonical_nodes WHERE " + path_value_sql(predicate.path()) + " " + op +
         " ?2 AND +kind = ?1 LIMIT ?3";
}

sql::SqlResult<std::vector<std::optional<NodeRecord>>> read_get_many_in_tx(ReaderContext& ctx,
                                                                           const std::vector<std::string>& ids,
                                                                           const ReadView& view) {
  using Answer = std::vector<std::optional<NodeRecord>>;
  if (ids.empty()) return Answer();
  auto tx = begin_attributed_reader_tx(ctx);
  if (!tx) return std::unexpected(tx.error());

  std::vector<std::string_view> distinct;
  {
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids) {
      if (seen.insert(id).second) distinct.push_back(id);
    }
  }

  // A later row of the same logical id (higher write cursor) replaces the earlier one.
  // Ids beyond what one statement can bind go in further statements of the same
  // snapshot; each id is in exactly one of them, so the answer is the same.
  std::unordered_map<std::string, NodeRecord> latest;
  const int64_t instant = view.include_out_of_window ? 0 : view.instant();
  for (size_t first = 0; first < distinct.size(); first += kMaxIdsPerStatement) {
    const size_t m = std::min(kMaxIdsPerStatement, distinct.size() - first);
    auto stmt = ctx.connection.prepare_cached(get_many_sql(m, view));
    if (!stmt) return std::unexpected(stmt.error());
    for (size_t i = 0; i < m; ++i) KORVANE_SQL_TRY(stmt->bind_text(static_cast<int>(i) + 1, distinct[first + i]));
    if (!view.include_out_of_window) KORVANE_SQL_TRY(stmt->bind_int64(static_cast<int>(m) + 1, instant));
    KORVANE_SQL_TRY(for_each_row(*stmt, [&]() -> sql::SqlResult<void> {
      auto record = node_record_from_row(*stmt);
      if (!record) return std::unexpected(record.error());
      std::string key = record->logical_id;
      latest.insert_or_assign(std::move(key), std::move(*record));
      return {};
    }));
  }

  Answer answer;
  answer.reserve(ids.size());
  for (const std::string& id : ids) {
    auto found = latest.find(id);
    answer.push_back(found == latest.end() ? std::nullopt : std::optional<NodeRecord>(found->second));
  }
  return answer;
}

namespace {

// The rowids of the kind's rows whose value at the predicate's path lies in its range, as
// the path's index holds them; none when there are more than kListProbeMost.
sql::SqlResult<std::optional<std::vector<int64_t>>> probe_range(sql::Connection& conn, const std::string& kind,
                                                                const Predicate& predicate) {
  auto stmt = conn.prepare_cached(list_probe_sql(predicate));
  if (!stmt) return std::unexpected(stmt.error());
  KORVANE_SQL_TRY(stmt->bind_text(1, kind));
  KORVANE_SQL_TRY(bind_predicate_value(*stmt, 2, predicate.value()));
  KORVANE_SQL_TRY(stmt->bind_int64(3, static_cast<int64_t>(kListProbeMost) + 1));
  std::vector<int64_t> rowids;
  KORVANE_SQL_TRY(for_each_row(*stmt, [&]() -> sql::SqlResult<void> {
    rowids.push_back(stmt->column_int64(0));
    return {};
  }));
  if (rowids.size() > kListProbeMost) return std::optional<std::vector<int64_t>>{};
  return std::optional<std::vector<int64_t>>{std::move(rowids)};
}

std::atomic<bool> path_indexes_enabled{true};

// The road of a list, with the rows a range probe found for ListRoad::ByRows.
struct ListPlan {
  ListRoad road = ListRoad::ByKind;
  std::vector<int64_t> rowids;
};

sql::SqlResult<ListPlan> plan_list(sql::Connection& conn, const std::string& kind,
                                   const std::vector<Predicate>& predicates) {
  ListPlan plan;
  if (predicates.empty() || !path_indexes_enabled.load()) return plan;
  for (const Predicate& predicate : predicates) {
    if (!predicate.op()) {
      plan.road = ListRoad::ByIndex;
      return plan;
    }
  }
  for (const Predicate& predicate : predicates) {
    auto rowids = probe_range(conn, kind, predicate);
    if (!rowids) return std::unexpected(rowids.error());
    if (*rowids) {
      plan.road = ListRoad::ByRows;
      plan.rowids = std::move(**rowids);
      return plan;
    }
  }
  return plan;
}

}  // namespace

void set_list_path_indexes(bool enabled) { path_indexes_enabled.store(enabled); }

sql::SqlResult<std::vector<NodeRecord>> read_list_in_tx(ReaderContext& ctx, const std::string& kind,
                                                        const std::vector<Predicate>& predicates, uint64_t limit,
                                                        const ReadView& view) {
  std::vector<NodeRecord> answer;
  if (limit == 0) return answer;
  auto tx = begin_attributed_reader_tx(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto plan = plan_list(ctx.connection, kind, predicates);
  if (!plan) return std::unexpected(plan.error());
  auto stmt = ctx.connection.prepare_cached(list_sql(predicates, view, limit, plan->road));
  if (!stmt) return std::unexpected(stmt.error());

  const int p = static_cast<int>(predicates.size());
  KORVANE_SQL_TRY(stmt->bind_text(1, kind));
  for (int i = 0; i < p; ++i) {
    KORVANE_SQL_TRY(bind_predicate_value(*stmt, i + 2, predicates[static_cast<size_t>(i)].value()));
  }
  if (!view.include_out_of_window) KORVANE_SQL_TRY(stmt->bind_int64(p + 2, view.instant()));
  if (plan->road == ListRoad::ByRows) KORVANE_SQL_TRY(stmt->bind_text(p + 3, cursor_set_json(plan->rowids)));

  KORVANE_SQL_TRY(for_each_row(*stmt, [&]() -> sql::SqlResult<void> {
    auto record = node_record_from_row(*stmt);
    if (!record) return std::unexpected(record.error());
    answer.push_back(std::move(*record));
    return {};
  }));
  return answer;
}

}  // namespace korvane
