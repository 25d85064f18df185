// The vector table `vector_default`: a vec0 virtual table with one row per
// vector-indexed canonical row (rowid = its write cursor), created by the engine for the
// embedder's dimension, migrated from its two older layouts, reshaped when the set of
// filterable projections changes, and the row operations its writers use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

inline constexpr std::string_view kVectorTable = "vector_default";

// "CREATE VIRTUAL TABLE [IF NOT EXISTS ]vector_default USING vec0(embedding float[d],
// embedding_bin bit[d],source_type TEXT partition key,kind TEXT,created_at INTEGER,
// status TEXT,live INTEGER partition key[,attr_... TEXT])".
//
// `live` is 1 while a search can return the row's canonical row (a node current and
// active, an edge current) and 0 otherwise, so that the k-nearest query of a search
// filters stale rows out before they take candidate places (a partition key: the query
// reads only the live rows' chunks, and it does not count against the extension's 16
// metadata columns, which kind, created_at, status and 13 attribute columns fill). Every writer of the table
// derives it from the canonical rows; whatever changes a node's supersession or state
// afterwards calls refresh_vector_row_liveness (or refresh_vector_attr_values_for_row,
// which calls it) for the cursors it changed.
std::string vector_partition_create_sql(uint32_t dimension, bool if_not_exists,
                                        std::span<const std::string> attr_columns);

// Creates the table when absent, or brings an older layout (before the live column, the
// pack2 and the 0.7.0 layouts) to the current one in one
// transaction of its own (rolled back on failure, leaving the old layout), so it is
// called outside any transaction. A dimension that is 0 or not a multiple of 8 (the sign
// bits pack 8 dimensions per byte) is refused before anything is touched.
sql::SqlResult<void> ensure_vector_partition(sql::Connection& writer, uint32_t dimension);

// "attr_" + lowercase hex of the name's UTF-8 bytes.
std::string attr_vec0_column(std::string_view name);
// The projection name of an attribute column ("attr_" + non-empty even-length hex of
// valid UTF-8, either case); nothing otherwise.
std::optional<std::string> decode_attr_vec0_column(std::string_view column);
// A present value: the byte 0x01 followed by the value. Absence is the empty text.
std::string encode_attr_vec0_present(std::string_view value);

// The attribute columns of every filterable projection, sorted.
sql::SqlResult<std::vector<std::string>> desired_vector_attr_columns(sql::Connection& conn);
// The attribute columns of the stored table definition, sorted, without duplicates
// (empty when the table does not exist).
sql::SqlResult<std::vector<std::string>> actual_vector_attr_columns(sql::Connection& conn);

// Rebuilds the table with the desired attribute columns, keeping every row, its vectors,
// sign bits, source type, kind, time and status, and deriving its live flag again. Kept columns keep their values unless
// `rederive_all`; every other desired column is filled from canonical_attributes. Runs in
// the caller's transaction, which must roll back on failure.
sql::SqlResult<void> reshape_vector_partition_nondestructive(sql::Connection& conn, uint32_t dimension,
                                                             std::span<const std::string> desired,
                                                             std::span<const std::string> actual,
                                                             bool rederive_all);

// Reshapes when the actual columns differ from the desired ones; true when it did.
sql::SqlResult<bool> reconcile_vector_attr_columns(sql::Connection& conn, uint32_t dimension);

// Rebuilds the table re-deriving every desired column's values (nothing when both sets
// are empty).
sql::SqlResult<void> refresh_vector_attr_values(sql::Connection& conn, uint32_t dimension);

// The attribute part of an INSERT or UPDATE of one vector row, in the order of the
// table's actual attribute columns.
struct VectorAttrFragments {
  std::vector<std::string> column_names;
  std::string columns;       // ", attr_a, attr_b"
  std::string placeholders;  // ", ?7, ?8"
  std::vector<std::string> values;
};
sql::SqlResult<VectorAttrFragments> vector_attr_insert_fragments(sql::Connection& conn, std::string_view body,
                                                                 unsigned first_placeholder);

// Sets the live flag of the cursor's vector row from its canonical row (the row is
// rewritten only when the flag changes); nothing when the cursor has no vector row.
sql::SqlResult<void> refresh_vector_row_liveness(sql::Connection& conn, int64_t write_cursor);

// Sets the live flag of every vector row whose flag differs from its canonical row (a
// NULL flag included), in the caller's transaction; the number of rows rewritten.
sql::SqlResult<uint64_t> rederive_vector_live_flags(sql::Connection& conn);

// Refreshes the live flag of one vector row and rewrites its attribute values from the
// node body; nothing when the cursor has no vector row.
sql::SqlResult<void> refresh_vector_attr_values_for_row(sql::Connection& conn, int64_t write_cursor,
                                                        std::string_view body);

// ---- rows --------------------------------------------------------------------------

sql::SqlResult<bool> vector_row_exists(sql::Connection& conn, int64_t rowid);

// "DELETE FROM vector_default WHERE rowid = ?1"; the number of rows deleted.
sql::SqlResult<uint64_t> delete_vector_row(sql::Connection& conn, int64_t rowid);

// One embedded row as the projection commit stores it.
struct VectorRowInsert {
  int64_t rowid = 0;
  std::span<const uint8_t> embedding;       // the raw embedding bytes
  std::span<const uint8_t> quantize_input;  // the bytes the sign bits are taken of
  std::string_view source_type;
  std::string_view kind;
  int64_t created_at = 0;
};

// Inserts the row unless one exists for its rowid (then false, nothing written). The
// attribute columns are filled from the node body of the rowid (empty for edges).
sql::SqlResult<bool> insert_vector_row_if_absent(sql::Connection& conn, const VectorRowInsert& row);

// Replaces a stored row's sign bits with those of `quantize_input`, keeping its
// embedding, source type, kind, time and attribute values. A missing row is an error.
sql::SqlResult<void> requantize_vector_row(sql::Connection& conn, int64_t rowid, std::span<const uint8_t> embedding,
                                           std::span<const uint8_t> quantize_input);

}  // namespace korvane
