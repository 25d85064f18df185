/*
 * Runs a BM25 search over one declared searchable projection's full-text index inside a reader
 * transaction that stays open until the function returns. It first checks that the named
 * projection is declared, searchable and has property FTS, and that any filter's attributes are
 * valid. It then steps the ranked rows, passes each one through the metadata filter, and stops
 * once `limit` hits are kept or the rows run out. The projection cursor is read last and returned
 * with the hits.
 */
#include "engine/search/projected_text_search.h"

#include "embedder-api/embedder_error.h"
#include "engine/projection/projection_cursor.h"
#include "engine/projection/projection_registry.h"
#include "engine/read/read_records.h"
#include "engine/search/selective_query.h"
#include "query/text_query.h"

namespace korvane {

namespace {

std::unexpected<SearchReaderError> sqlite_failure(sql::SqliteError error) {
  return std::unexpected(SearchReaderError{std::move(error)});
}

std::unexpected<SearchReaderError> invalid_filter(std::string message) {
  return std::unexpected(SearchReaderError{SearchReaderError::InvalidFilter{std::move(message)}});
}

// Binds ?1 to the attribute name and ?2 to the match expression. The validity clause, present only
// when the view excludes out-of-window rows, takes the instant as ?3, which matches the two bind
// forms used below. Ties in bm25 are broken by write cursor so the order is total.
std::string projected_sql(const ReadView& view) {
  const std::string clause = view.include_out_of_window ? std::string() : node_validity_sql("n", 3);
  return "SELECT p.write_cursor, bm25(property_search_index), n.kind, n.body, n.logical_id, n.source_id\n"
         "         FROM property_search_index p JOIN canonical_nodes n ON n.write_cursor = p.write_cursor\n"
         "         WHERE p.attr_name = ?1 AND property_search_index MATCH ?2\n"
         "           AND n.superseded_at IS NULL AND n.state = 'active'" +
         clause +
         "\n"
         "         ORDER BY bm25(property_search_index) ASC, p.write_cursor ASC";
}

}  // namespace

SearchReaderResult<SearchResult> read_projected_text_search(ReaderContext& ctx, std::string_view query,
                                                            std::string_view name, const SearchFilter* filter,
                                                            const ReadView& view, uint64_t limit) {
  const std::vector<std::string> phrases = query::text_query_phrases(query);
  const int64_t instant = view.instant();
  auto tx = begin_attributed_reader_tx(ctx);
  if (!tx) return sqlite_failure(tx.error());
  sql::Connection& conn = ctx.connection;
  auto registry = load_projection_registry(conn);
  if (!registry) return sqlite_failure(registry.error());
  const auto found = registry->find(std::string(name));
  if (found == registry->end()) {
    return invalid_filter("projected text field " + quote_escaped(name) + " is not declared");
  }
  // A declared field is rejected unless it has both the Searchable role and declared FTS.
  if (!found->second.has_role(ProjectionRole::Searchable) || !found->second.fts_declared) {
    return invalid_filter("projected text field " + quote_escaped(name) +
                          " is not a declared `searchable` projection with property FTS");
  }
  if (filter != nullptr) {
    auto valid = validate_filter_attributes_on_snapshot(conn, filter->attributes);
    if (!valid) {
      // A filter refusal becomes an InvalidFilter error with its message. Any other failure is an
      // SQLite error.
      if (auto* refusal = std::get_if<FilterRefusal>(&valid.error())) return invalid_filter(refusal->message);
      return sqlite_failure(std::get<sql::SqliteError>(valid.error()));
    }
  }
  static constexpr std::string_view kTables[] = {"property_search_index"};
  const std::string fts_query = selective_match_expression(conn, phrases, kTables);
  auto stmt = conn.prepare_cached(projected_sql(view));
  if (!stmt) return sqlite_failure(stmt.error());
  auto bound = view.include_out_of_window ? stmt->bind_all(std::string(name), fts_query)
                                          : stmt->bind_all(std::string(name), fts_query, instant);
  if (!bound) return sqlite_failure(bound.error());
  SearchResult result;
  // Only kept hits count toward `limit`, so rows the filter drops do not use it up. With a limit
  // of 0 no row is stepped, but the projection cursor is still returned.
  while (result.results.size() < limit) {
    auto row = stmt->step();
    if (!row) return sqlite_failure(row.error());
    if (!*row) break;
    auto cursor = int_column(*stmt, 0);
    if (!cursor) return sqlite_failure(cursor.error());
    // bm25 is lower for better matches, so it is negated when the hit is built, making higher
    // scores better.
    const double bm25 = stmt->column_double(1);
    auto kind = text_column(*stmt, 2);
    auto body = text_column(*stmt, 3);
    auto logical_id = optional_text_column(*stmt, 4);
    auto source_id = optional_text_column(*stmt, 5);
    if (!kind || !body || !logical_id || !source_id) {
      return sqlite_failure(!kind ? kind.error() : !body ? body.error() : !logical_id ? logical_id.error()
                                                                                       : source_id.error());
    }
    auto passes = text_hit_passes_filter(conn, static_cast<uint64_t>(*cursor), *kind, filter);
    if (!passes) return sqlite_failure(passes.error());
    if (!*passes) continue;
    result.results.push_back(make_search_hit(*logical_id, std::move(*kind), std::move(*body), std::move(*source_id),
                                             static_cast<uint64_t>(*cursor), -bm25, SearchBranch::Text));
  }
  (void)stmt->reset();
  auto cursor = load_projection_cursor(conn);
  if (!cursor) return sqlite_failure(cursor.error());
  result.projection_cursor = *cursor;
  return result;
}

}  // namespace korvane
