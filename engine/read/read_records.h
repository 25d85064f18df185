// The records the non-search reads return: nodes, stored operational mutations and
// validity-boundary crossings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/sqlite/connection.h"

// Returns the error of an SqlResult-valued expression from the enclosing function.
#define KORVANE_SQL_TRY(expression)                                     \
  do {                                                                  \
    auto sql_try_ = (expression);                                       \
    if (!sql_try_) return std::unexpected(std::move(sql_try_.error())); \
  } while (false)

namespace korvane {

struct NodeRecord {
  std::string logical_id;
  std::string kind;
  std::string body;
  int64_t write_cursor = 0;
  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

// One stored mutation of an operational collection.
struct OpStoreRow {
  int64_t id = 0;
  std::string collection;
  std::string record_key;
  std::string op_kind;
  std::string payload;
  std::optional<std::string> schema_id;
  int64_t write_cursor = 0;
  friend bool operator==(const OpStoreRow&, const OpStoreRow&) = default;
};

// A node whose validity window began and/or ended inside an interval (at least one of
// the two instants is present).
struct BoundaryCrossing {
  NodeRecord node;
  std::optional<int64_t> became_valid_at;
  std::optional<int64_t> became_invalid_at;
  friend bool operator==(const BoundaryCrossing&, const BoundaryCrossing&) = default;
};

// Typed column readers: a column of another storage class than the one asked for is a
// database-layer error (not an SQLite result code).
sql::SqlResult<std::string> text_column(const sql::Statement& stmt, int column);
sql::SqlResult<std::optional<std::string>> optional_text_column(const sql::Statement& stmt, int column);
sql::SqlResult<int64_t> int_column(const sql::Statement& stmt, int column);
sql::SqlResult<std::optional<int64_t>> optional_int_column(const sql::Statement& stmt, int column);

// logical_id, kind, body, write_cursor from columns `first`..`first + 3`.
sql::SqlResult<NodeRecord> node_record_from_row(const sql::Statement& stmt, int first = 0);

}  // namespace korvane
