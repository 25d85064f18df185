#include "engine/erasure/fulltext_erasure.h"

#include <array>
#include <string_view>

namespace korvane {

namespace {

struct FulltextTable {
  std::string_view mode;      // the stored secure-delete setting, if any
  std::string_view rebuild;   // rewrites the index from the table's stored rows
  std::string_view switch_on;
  std::string_view cursor_index;
};

// Statement texts are spelled out so that no table name is assembled at run time. The
// stored rows keep the columns in declaration order as c0, c1, ...
constexpr std::array<FulltextTable, 4> kTables = {{
    {"SELECT v FROM search_index_config WHERE k = 'secure-delete'",
     "INSERT INTO search_index(search_index) VALUES('rebuild')",
     "INSERT INTO search_index(search_index, rank) VALUES('secure-delete', 1)",
     "CREATE INDEX IF NOT EXISTS search_index_content_write_cursor ON search_index_content(c2)"},
    {"SELECT v FROM search_index_v2_config WHERE k = 'secure-delete'",
     "INSERT INTO search_index_v2(search_index_v2) VALUES('rebuild')",
     "INSERT INTO search_index_v2(search_index_v2, rank) VALUES('secure-delete', 1)",
     "CREATE INDEX IF NOT EXISTS search_index_v2_content_write_cursor ON search_index_v2_content(c3)"},
    {"SELECT v FROM search_index_edges_config WHERE k = 'secure-delete'",
     "INSERT INTO search_index_edges(search_index_edges) VALUES('rebuild')",
     "INSERT INTO search_index_edges(search_index_edges, rank) VALUES('secure-delete', 1)",
     "CREATE INDEX IF NOT EXISTS search_index_edges_content_write_cursor ON search_index_edges_content(c2)"},
    {"SELECT v FROM property_search_index_config WHERE k = 'secure-delete'",
     "INSERT INTO property_search_index(property_search_index) VALUES('rebuild')",
     "INSERT INTO property_search_index(property_search_index, rank) VALUES('secure-delete', 1)",
     "CREATE INDEX IF NOT EXISTS property_search_index_content_write_cursor ON property_search_index_content(c2)"},
}};

}  // namespace

sql::SqlResult<void> prepare_fulltext_erasure(sql::Connection& conn) {
  for (const FulltextTable& table : kTables) {
    auto mode = conn.query_int64(table.mode);
    if (!mode) return std::unexpected(mode.error());
    if (mode->value_or(0) != 1) {
      if (auto done = conn.execute(table.switch_on); !done) return std::unexpected(done.error());
      if (auto done = conn.execute(table.rebuild); !done) return std::unexpected(done.error());
    }
    if (auto done = conn.execute(table.cursor_index); !done) return std::unexpected(done.error());
  }
  return {};
}

}  // namespace korvane
