/*
 * Turns on FTS5 secure-delete for each of four search tables inside one IMMEDIATE transaction.
 * Tables that do not exist are skipped, and so are tables whose config already reads 1.
 */
#include "engine/fts_secure_delete.h"

#include <array>
#include <string_view>

namespace korvane {

namespace {

struct FtsTable {
  std::string_view name;
  std::string_view enable_sql;
  std::string_view read_sql;
};

// Statement texts are spelled out so that no table name is assembled at run time.
constexpr std::array<FtsTable, 4> kFtsTables = {{
    {"search_index", "INSERT INTO search_index(search_index, rank) VALUES('secure-delete', 1)",
     "SELECT v FROM search_index_config WHERE k = 'secure-delete'"},
    {"search_index_v2", "INSERT INTO search_index_v2(search_index_v2, rank) VALUES('secure-delete', 1)",
     "SELECT v FROM search_index_v2_config WHERE k = 'secure-delete'"},
    {"search_index_edges", "INSERT INTO search_index_edges(search_index_edges, rank) VALUES('secure-delete', 1)",
     "SELECT v FROM search_index_edges_config WHERE k = 'secure-delete'"},
    {"property_search_index",
     "INSERT INTO property_search_index(property_search_index, rank) VALUES('secure-delete', 1)",
     "SELECT v FROM property_search_index_config WHERE k = 'secure-delete'"},
}};

// Only a row of type 'table' counts, so an index or view with the same name does not.
sql::SqlResult<bool> table_exists(sql::Connection& conn, std::string_view name) {
  auto found = conn.query_int64("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", name);
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

}  // namespace

sql::SqlResult<void> ensure_fts_secure_delete(sql::Connection& writer) {
  // IMMEDIATE takes the write lock before the first check, so no other writer can change a config
  // between its read and the write.
  auto tx = sql::Transaction::begin(writer, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  for (const FtsTable& table : kFtsTables) {
    auto exists = table_exists(writer, table.name);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) continue;
    auto current = writer.query_int64(table.read_sql);
    if (!current) return std::unexpected(current.error());
    // A missing config row reads as 0, so secure-delete is enabled for it.
    if (current->value_or(0) == 1) continue;
    // The insert names the table as its own column. This is the FTS5 command form that stores the
    // option, with its value carried in rank.
    if (auto done = writer.execute(table.enable_sql); !done) return std::unexpected(done.error());
  }
  // Secure-delete takes effect for the changed tables only when this commit succeeds.
  return tx->commit();
}

}  // namespace korvane
