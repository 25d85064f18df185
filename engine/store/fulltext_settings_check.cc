/*
 * Lists the FTS5 tables that the migration steps up to a schema version make, reads every row of
 * each table's "_config" table, and refuses the file at the first table whose rows differ from
 * what korvane writes. Rows pass only when "version" is the integer 4 or 5, "secure-delete", if
 * present, is the integer 0 or 1, and no other key appears. A missing "version" row also refuses.
 * Each refusal carries an sqlite3 command that sets the row right. A table whose "_config" table
 * is absent is skipped.
 */
#include "engine/store/fulltext_settings_check.h"

#include <optional>
#include <string_view>
#include <vector>

#include "embedder-api/embedder_error.h"
#include "engine/store/damaged_content.h"
#include "engine/store/open_probes.h"
#include "schema/schema_shape.h"

namespace korvane {

namespace {

constexpr std::string_view kVersionKey = "version";
constexpr std::string_view kSecureDeleteKey = "secure-delete";

// One row of a "_config" table: its key (and the key as an SQL literal), and its value's
// type and text.
struct Setting {
  std::string key;
  // The key as quote() gives it, so the DELETE in a refusal matches the stored key whatever its
  // type or quoting.
  std::string key_literal;
  std::string type;
  std::string value;
  // v read as an integer; integer_in looks at it only when type is "integer", because a real or a
  // text is converted on this read.
  int64_t integer = 0;
};

// The full-text tables the steps up to `version` make, by name.
sql::SqlResult<std::vector<std::string>> fulltext_tables_at(uint32_t version) {
  auto objects = schema::reference_objects(version);
  if (!objects) return std::unexpected(objects.error());
  std::vector<std::string> tables;
  for (const auto& [name, object] : **objects) {
    // The names and statements come from the reference objects of the steps, not from the file, so
    // a full-text table the file made itself is never checked.
    if (object.type == "table" && object.sql.starts_with("CREATE VIRTUAL TABLE") &&
        object.sql.find("USING fts5(") != std::string::npos) {
      tables.push_back(name);
    }
  }
  return tables;
}

sql::SqlResult<std::vector<Setting>> settings_of(sql::Connection& conn, const std::string& table) {
  // Casting to TEXT lets keys and values of any type be read as strings. ORDER BY k makes the
  // reported fault the same on every open of the same file.
  auto stmt = conn.prepare("SELECT CAST(k AS TEXT), quote(k), typeof(v), CAST(v AS TEXT), v FROM " +
                           sql_identifier(table + "_config") + " ORDER BY k");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<Setting> settings;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return settings;
    settings.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                        stmt->column_int64(4)});
  }
}

// A stored value as a finding shows it.
std::string shown(const Setting& setting) {
  if (setting.type == "integer") return setting.value;
  if (setting.type == "real") return setting.value + " (a real number)";
  if (setting.type == "text") return quote_escaped_excerpt(setting.value) + " (a text)";
  if (setting.type == "blob") return "a blob of " + std::to_string(setting.value.size()) + " bytes";
  // typeof gives only integer, real, text, blob or null, so this is the null case.
  return "NULL";
}

bool integer_in(const Setting& setting, int64_t low, int64_t high) {
  // The type must be "integer" before the bounds count: the real 1.0 or the text '1' fails for
  // 0..1, the integer 5 passes for 4..5, and 6 fails.
  return setting.type == "integer" && setting.integer >= low && setting.integer <= high;
}

// The statement that gives a table its format version back and makes its index again from
// the rows the table keeps.
std::string version_way_out(const std::string& path, const std::string& table, bool present) {
  const std::string config = table + "_config";
  // present chooses UPDATE when a "version" row exists and INSERT when it is gone. Either way the
  // value is 4 and FTS5's 'rebuild' follows, e.g. "INSERT INTO search_index_config(k, v)
  // VALUES('version', 4); INSERT INTO search_index(search_index) VALUES('rebuild');".
  const std::string set = present ? "UPDATE " + config + " SET v = 4 WHERE k = 'version'"
                                  : "INSERT INTO " + config + "(k, v) VALUES('version', 4)";
  return sqlite3_command(path, set + "; INSERT INTO " + table + "(" + table + ") VALUES('rebuild');");
}

// What is wrong with one table's settings; none when nothing is.
std::optional<std::string> settings_fault(const std::string& path, const std::string& table,
                                          const std::vector<Setting>& settings) {
  const std::string config = table + "_config";
  bool versioned = false;
  for (const Setting& setting : settings) {
    const std::string named = "the setting " + quote_escaped_excerpt(setting.key) + " = " + shown(setting) + " in " +
                              config + ", the settings of the full-text table " + table;
    if (setting.key == kVersionKey) {
      versioned = true;
      if (integer_in(setting, 4, 5)) continue;
      return "holds " + named + ", where korvane's tables hold FTS5's format version, the integer 4 or 5 (another "
             "program changed it), so searches and writes of the table would fail or read it otherwise. Set it "
             "back and make the index again from the rows the table keeps (" + version_way_out(path, table, true) +
             "), and open the file again";
    }
    // Built for each row that is not "version", so both the secure-delete and the unknown-key
    // refusals delete by the exact stored key.
    const std::string remove =
        sqlite3_command(path, "DELETE FROM " + config + " WHERE k = " + setting.key_literal + ";");
    if (setting.key == kSecureDeleteKey) {
      if (integer_in(setting, 0, 1)) continue;
      return "holds " + named + ", where korvane writes the integer 0 or 1 (another program changed it). FTS5 reads "
             "other values otherwise than korvane does (the real 1.0 or the text '1x' as no setting at all, which "
             "korvane would take for secure-delete on), so an erasure could leave the words it removes in the "
             "index. Delete it (" + remove + ") and open the file again: the next erasure then makes the index "
             "again in secure-delete mode";
    }
    return "holds " + named + ", which korvane never writes: its full-text tables run on FTS5's own settings, "
           "secure-delete aside, and FTS5 would follow this one in every write, search and erasure of the table (a "
           "hash size of 1 with merging off, say, makes an erasure of a large file fail for want of disk). Delete "
           "it (" + remove + ") and open the file again";
  }
  // Reached only when every row passed. versioned stays false when no row has the key "version",
  // an empty "_config" table included.
  if (versioned) return std::nullopt;
  return "lacks the setting \"version\" in " + config + ", the settings of the full-text table " + table +
         ", where FTS5 keeps its format version (another program deleted it), so every search and write of the "
         "table would fail. Give it back and make the index again from the rows the table keeps (" +
         version_way_out(path, table, false) + "), and open the file again";
}

}  // namespace

OpenResult<void> refuse_foreign_fulltext_settings(sql::Connection& conn, uint32_t version, const std::string& path) {
  auto tables = fulltext_tables_at(version);
  if (!tables) return check_unreadable(tables.error());
  for (const std::string& table : *tables) {
    if (!table_exists(conn, table + "_config")) continue;  // refuse_foreign_definitions names it
    auto settings = settings_of(conn, table);
    if (!settings) {
      // When check_unreadable gives an error, the open stops with it; otherwise only this table is
      // skipped.
      if (auto failed = check_unreadable(settings.error()); !failed) return failed;
      continue;  // pages SQLite cannot read: it says so where they are read
    }
    // The check stops at the first faulty table, so a file with several faulty tables is refused
    // once for each, one open at a time.
    if (auto fault = settings_fault(path, table, *settings)) {
      return std::unexpected(damaged_content(path, std::move(*fault)));
    }
  }
  return {};
}

}  // namespace korvane
