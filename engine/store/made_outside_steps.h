// What the engine makes in a database file outside the migration steps, and so what a file
// may hold on the engine's tables besides what the steps make (foreign_definitions holds
// a file to both):
//  - the statements by which the engine, now or in an earlier build, makes a table or an
//    index when it first needs it (compared as SQLite stores them: "IF NOT EXISTS" falls
//    away);
//  - the columns the engine adds to a table that a step makes;
//  - the vector table, whose definition follows the embedder's dimension and the
//    filterable projections, and its older layouts, which an open migrates; its shadow
//    tables are those that sqlite-vec makes for that definition.
// Whatever the engine comes to make outside the steps is added here: an open refuses a
// file that holds anything else on the engine's tables.
#pragma once

#include <span>
#include <string_view>

#include "platform/sqlite/sql_tokens.h"

namespace korvane {

// The CREATE TABLE and CREATE INDEX statements, one object each.
std::span<const std::string_view> statements_made_outside_steps();

// A column the engine adds (ALTER TABLE ... ADD COLUMN) to a table a step makes, as the
// statement defines it ("created_at INTEGER").
struct ColumnAddedOutsideSteps {
  std::string_view table;
  std::string_view definition;
};
std::span<const ColumnAddedOutsideSteps> columns_added_outside_steps();

// The vector table's name; its shadow tables' names begin with it and "_".
inline constexpr std::string_view kVectorTableName = "vector_default";

// Which of the engine's layouts a stored definition of the vector table (its tokens) is:
// the current one ("embedding float[d],embedding_bin bit[d],source_type TEXT partition
// key,kind TEXT,created_at INTEGER,status TEXT,live INTEGER partition key", or with
// "live INTEGER" as the builds before made it, then the attribute columns "attr_<hex>
// TEXT"), an older one an open migrates (the same without live; the pack2 layout; the
// 0.7.0 layout of the vector alone), or none of them.
enum class VectorLayout { Unknown, Current, Older };
VectorLayout vector_table_layout(std::span<const sql::SqlToken> definition);

}  // namespace korvane
