#include "engine/erasure/fulltext_compaction.h"

#include <array>
#include <string_view>

namespace korvane {

namespace {

// Statement texts are spelled out so that no table name is assembled at run time.
constexpr std::array<std::string_view, 4> kOptimize = {
    "INSERT INTO search_index(search_index) VALUES('optimize')",
    "INSERT INTO search_index_v2(search_index_v2) VALUES('optimize')",
    "INSERT INTO search_index_edges(search_index_edges) VALUES('optimize')",
    "INSERT INTO property_search_index(property_search_index) VALUES('optimize')",
};

}  // namespace

sql::SqlResult<void> compact_fulltext_tables(sql::Connection& writer) {
  auto tx = sql::Transaction::begin(writer, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  for (std::string_view statement : kOptimize) {
    if (auto done = writer.execute(statement); !done) return std::unexpected(done.error());
  }
  return tx->commit();
}

}  // namespace korvane
