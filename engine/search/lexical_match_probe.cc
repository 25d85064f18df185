/*
 * Decides whether a single body matches the stored FTS5 expression by indexing it on its own. On
 * the first call it opens an in-memory connection and creates an FTS5 table with the full-text
 * indexes' tokenizer. Each call then inserts the decoded body under a fresh rowid and runs the
 * match only against that rowid. Inserted rows are never removed, so the table grows with every
 * call.
 */
#include "engine/search/lexical_match_probe.h"

#include "engine/store/connection_setup.h"
#include "platform/text/json_unescape.h"

namespace korvane {

sql::SqlResult<bool> LexicalMatchProbe::matches(std::string_view body) {
  if (!probe_) {
    auto conn = open_managed_connection(":memory:");
    if (!conn) return std::unexpected(conn.error());
    if (auto made = conn->execute_batch(
            "CREATE VIRTUAL TABLE probe USING fts5(body, tokenize = 'porter unicode61 remove_diacritics 2')");
        !made) {
      return std::unexpected(made.error());
    }
    probe_ = std::move(*conn);
  }
  // A new rowid on every call keeps bodies from earlier calls, still in the table, from answering
  // this body's match.
  const int64_t rowid = next_rowid_++;
  std::optional<std::string> decoded;
  if (auto added = probe_->execute("INSERT INTO probe(rowid, body) VALUES(?1, ?2)", rowid,
                                   text::json_text_of(body, decoded));
      !added) {
    return std::unexpected(added.error());
  }
  auto found = probe_->query_int64("SELECT 1 FROM probe WHERE probe MATCH ?1 AND rowid = ?2", fts_query_, rowid);
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

}  // namespace korvane
