/*
 * Lists the stable ids of the rows a node query and an edge query return. The result is sorted by
 * bytes and has no duplicates. Each row's logical id and body go through derive_stable_id and then
 * stable_id_text. Any SQL failure stops the collection and is returned.
 */
#include "engine/erasure/erased_stable_ids.h"

#include <algorithm>

#include "engine/read/stable_id.h"

namespace korvane {

namespace {

sql::SqlResult<void> collect_from(sql::Connection& conn, std::string_view query, std::string_view param,
                                  std::vector<std::string>& out) {
  auto stmt = conn.prepare_cached(query);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, param); !ok) return ok;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    out.push_back(
        stable_id_text(derive_stable_id(stmt->column_optional_text(0), stmt->column_optional_text(1).value_or(""))));
  }
}

}  // namespace

sql::SqlResult<std::vector<std::string>> collect_erased_stable_ids(sql::Connection& conn, std::string_view param,
                                                                   std::string_view node_query,
                                                                   std::string_view edge_query) {
  std::vector<std::string> ids;
  if (auto ok = collect_from(conn, node_query, param, ids); !ok) return std::unexpected(ok.error());
  // When the node query has failed, this query does not run.
  if (auto ok = collect_from(conn, edge_query, param, ids); !ok) return std::unexpected(ok.error());
  // unique drops only neighbouring repeats, so the sort must come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace korvane
