/*
 * Reads two kinds of rows inside a reader transaction opened by begin_attributed_reader_tx: one
 * page of op-store rows for a collection, and the canonical nodes whose validity start or end lies
 * in the window (since, upper]. Each reader prepares a cached statement, binds its parameters,
 * then steps until no row is left, converting each row as it goes. The first SQL or column error
 * ends the read and is returned in place of any rows gathered so far.
 */
#include "engine/read/collection_reads.h"

#include <algorithm>

namespace korvane {

namespace {

// Columns are read by position in the order id, collection, record_key, op_kind, payload,
// schema_id, cursor, so the query must select them in that order; only schema_id may be NULL.
sql::SqlResult<OpStoreRow> op_store_row_from_row(const sql::Statement& stmt) {
  OpStoreRow row;
  auto id = int_column(stmt, 0);
  if (!id) return std::unexpected(id.error());
  auto collection = text_column(stmt, 1);
  if (!collection) return std::unexpected(collection.error());
  auto record_key = text_column(stmt, 2);
  if (!record_key) return std::unexpected(record_key.error());
  auto op_kind = text_column(stmt, 3);
  if (!op_kind) return std::unexpected(op_kind.error());
  auto payload = text_column(stmt, 4);
  if (!payload) return std::unexpected(payload.error());
  auto schema_id = optional_text_column(stmt, 5);
  if (!schema_id) return std::unexpected(schema_id.error());
  auto cursor = int_column(stmt, 6);
  if (!cursor) return std::unexpected(cursor.error());
  return OpStoreRow{*id, std::move(*collection), std::move(*record_key), std::move(*op_kind), std::move(*payload),
                    std::move(*schema_id), *cursor};
}

// The window is open below and closed above: with since 10 and upper 20, instants 11 to 20 count
// but 10 does not. A missing instant never counts.
bool inside(std::optional<int64_t> instant, int64_t since, int64_t upper) {
  return instant && *instant > since && *instant <= upper;
}

}  // namespace

sql::SqlResult<std::vector<OpStoreRow>> read_collection_in_tx(ReaderContext& ctx, const std::string& collection,
                                                              std::optional<int64_t> after_id, uint64_t limit) {
  std::vector<OpStoreRow> rows;
  // A zero limit returns an empty page without opening a transaction.
  if (limit == 0) return rows;
  // The min is taken on uint64_t, so any limit above the page maximum is cut to it before the cast
  // to int64_t.
  const int64_t clamped = static_cast<int64_t>(std::min(limit, kMaxCollectionPage));
  // A missing, zero or negative after_id becomes 0.
  const int64_t lower = after_id && *after_id > 0 ? *after_id : 0;
  auto tx = begin_attributed_reader_tx(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto stmt = ctx.connection.prepare_cached(kCollectionPageSql);
  if (!stmt) return std::unexpected(stmt.error());
  KORVANE_SQL_TRY(stmt->bind_all(collection, lower, clamped));
  while (true) {
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) break;
    auto row = op_store_row_from_row(*stmt);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Applies the same window test as inside() in SQL to both ends of a node's validity, after the
// view's existence filter. Rows come in write_cursor order.
std::string crossed_boundary_sql(const ReadView& view) {
  return "SELECT logical_id, kind, body, write_cursor, valid_from, valid_until FROM canonical_nodes "
         "WHERE 1 = 1" +
         view.existence_sql("canonical_nodes") +
         " AND logical_id IS NOT NULL "
         "AND ( (valid_from IS NOT NULL AND valid_from > ?1 AND valid_from <= ?2) "
         "OR (valid_until IS NOT NULL AND valid_until > ?1 AND valid_until <= ?2) ) "
         "ORDER BY write_cursor";
}

sql::SqlResult<std::vector<BoundaryCrossing>> read_crossed_boundary_in_tx(ReaderContext& ctx, int64_t since,
                                                                          const ReadView& view) {
  // The upper end is fixed before the snapshot opens.
  const int64_t upper = view.include_out_of_window ? INT64_MAX : view.instant();
  const std::string sql = crossed_boundary_sql(view);
  auto tx = begin_attributed_reader_tx(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto stmt = ctx.connection.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  KORVANE_SQL_TRY(stmt->bind_all(since, upper));

  std::vector<BoundaryCrossing> crossings;
  while (true) {
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) break;
    auto node = node_record_from_row(*stmt);
    if (!node) return std::unexpected(node.error());
    auto valid_from = optional_int_column(*stmt, 4);
    if (!valid_from) return std::unexpected(valid_from.error());
    auto valid_until = optional_int_column(*stmt, 5);
    if (!valid_until) return std::unexpected(valid_until.error());
    // Each end is checked again to record which one crossed. With since 10, upper 20, valid_from
    // 15 and valid_until 25, only became_valid_at is set, to 15.
    BoundaryCrossing crossing{std::move(*node), std::nullopt, std::nullopt};
    if (inside(*valid_from, since, upper)) crossing.became_valid_at = *valid_from;
    if (inside(*valid_until, since, upper)) crossing.became_invalid_at = *valid_until;
    crossings.push_back(std::move(crossing));
  }
  return crossings;
}

}  // namespace korvane
