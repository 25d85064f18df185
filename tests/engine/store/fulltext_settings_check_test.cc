/*
 * Checks refuse_foreign_fulltext_settings on files brought to the current version by the migration
 * steps, each with one change to search_index's settings. Each case pairs the change with the
 * fragment its refusal must hold, or an empty fragment when the file must pass. A refusal must
 * also name the file's path.
 */
#include "engine/store/fulltext_settings_check.h"

#include <gtest/gtest.h>

#include "engine/store/connection_setup.h"
#include "schema/migration_runner.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::TempDir;

// The settings of search_index as another program may have left them, and what the check
// says: nothing, or a refusal holding the fragment. The file is at the current version
// (its full-text tables in secure-delete mode, as a new file's are).
TEST(FulltextSettings, OnlyTheSettingsKorvaneWritesPassAsItWritesThem) {
  // Four cases pass: the file untouched, secure-delete set to 0, secure-delete removed, and
  // version 5. The rest are refused for a wrong storage type, a value outside what korvane writes,
  // a missing version, or a key korvane never writes. For example, '1' stored as text for
  // secure-delete is refused as "a text", though it reads as 1.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"UPDATE search_index_config SET v = 0 WHERE k = 'secure-delete';", ""},
      {"DELETE FROM search_index_config WHERE k = 'secure-delete';", ""},
      {"UPDATE search_index_config SET v = 5 WHERE k = 'version';", ""},
      {"UPDATE search_index_config SET v = 1.0 WHERE k = 'secure-delete';",
       "holds the setting \"secure-delete\" = 1.0 (a real number) in search_index_config, the settings of the "
       "full-text table search_index, where korvane writes the integer 0 or 1"},
      {"UPDATE search_index_config SET v = '1x' WHERE k = 'secure-delete';",
       "\"secure-delete\" = \"1x\" (a text) in search_index_config"},
      {"UPDATE search_index_config SET v = '1' WHERE k = 'secure-delete';", "\"secure-delete\" = \"1\" (a text)"},
      {"UPDATE search_index_config SET v = 2 WHERE k = 'secure-delete';", "\"secure-delete\" = 2 in"},
      {"UPDATE search_index_config SET v = 6 WHERE k = 'version';",
       "holds the setting \"version\" = 6 in search_index_config, the settings of the full-text table search_index, "
       "where korvane's tables hold FTS5's format version, the integer 4 or 5"},
      {"UPDATE search_index_config SET v = '4' WHERE k = 'version';", "\"version\" = \"4\" (a text)"},
      {"DELETE FROM search_index_config WHERE k = 'version';",
       "lacks the setting \"version\" in search_index_config"},
      {"INSERT INTO search_index(search_index, rank) VALUES('hashsize', 1);",
       "holds the setting \"hashsize\" = 1 in search_index_config, the settings of the full-text table search_index, "
       "which korvane never writes"},
      {"INSERT INTO search_index(search_index, rank) VALUES('automerge', 0);", "\"automerge\" = 0"},
      {"INSERT INTO search_index(search_index, rank) VALUES('rank', 'bm25(10.0, 1.0)');",
       "\"rank\" = \"bm25(10.0, 1.0)\" (a text)"},
      // FTS5 takes keys whatever their case; korvane reads only its own.
      {"INSERT INTO search_index_config(k, v) VALUES('Secure-Delete', 0);", "\"Secure-Delete\" = 0"},
  };
  TempDir dir;
  int n = 0;
  for (const auto& [change, fragment] : cases) {
    SCOPED_TRACE(change);
    const std::string path = dir.file(std::to_string(n++) + ".db");
    auto conn = open_managed_connection(path);
    ASSERT_TRUE(conn.has_value());
    // The migration runs before the change, so the settings table starts as korvane writes it.
    ASSERT_TRUE(schema::migrate_with_event_sink(*conn).has_value());
    if (!change.empty()) {
      // Settings such as hashsize go in through the FTS5 table's special insert, which stores them
      // in search_index_config.
      ASSERT_TRUE(conn->execute_batch(change).has_value());
    }
    auto checked = refuse_foreign_fulltext_settings(*conn, schema::kSupportedSchemaVersion, path);
    if (fragment.empty()) {
      // The streamed description is evaluated only when the expectation fails, so error() is read
      // only on a refusal.
      EXPECT_TRUE(checked.has_value()) << describe_open_error(checked.error());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    const std::string text = describe_open_error(checked.error());
    EXPECT_NE(text.find(fragment), std::string::npos) << text;
    EXPECT_NE(text.find(path), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace korvane
