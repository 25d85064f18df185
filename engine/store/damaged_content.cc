/*
 * Builds the refusal for content the engine cannot use, decides which read failures a content
 * check lets pass, and quotes names and shell commands for refusal messages.
 */
#include "engine/store/damaged_content.h"

#include "embedder-api/embedder_error.h"
#include "engine/store/open_probes.h"

namespace korvane {

EngineOpenError damaged_content(const std::string& path, std::string finding) {
  Corruption refusal = Corruption::of_stage(OpenStage::SchemaProbe);
  refusal.path = path;
  refusal.finding = std::move(finding) + "; it was refused and left as it was";
  return refusal;
}

OpenResult<void> check_unreadable(const sql::SqliteError& error) {
  constexpr int kCorrupt = 11;  // SQLITE_CORRUPT
  // The low byte of an extended code is its primary code, so any SQLITE_CORRUPT variant passes.
  // kNotSqlite is always turned into a failure.
  if (error.code != sql::SqliteError::kNotSqlite && (error.code & 0xFF) == kCorrupt) return {};
  return std::unexpected(map_open_sqlite_error(error, OpenStage::SchemaProbe));
}

std::string sql_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted.push_back(c);
    if (c == '"') quoted.push_back('"');
  }
  quoted.push_back('"');
  return quoted;
}

std::string sqlite3_command(const std::string& path, std::string_view statements) {
  // Single quotes are used unless the statements hold one. Then double quotes are used when
  // nothing inside them is special to a shell; otherwise each quote becomes '\'' (close, escaped
  // quote, reopen), so it's becomes 'it'\''s'.
  std::string quoted = "'" + std::string(statements) + "'";
  if (statements.find('\'') != std::string_view::npos) {
    if (statements.find_first_of("\"$`\\!") == std::string_view::npos) {
      quoted = "\"" + std::string(statements) + "\"";
    } else {
      quoted = "'";
      for (char c : statements) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      quoted += "'";
    }
  }
  return "sqlite3 " + quote_escaped(path) + " " + quoted;
}

}  // namespace korvane
