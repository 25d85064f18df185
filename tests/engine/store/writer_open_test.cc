/*
 * Checks that opening a database file gives either a writer connection set up with fixed SQLite
 * settings and the vector extension, or a typed refusal that names the stage, the hint code and
 * the SQLite code. Fixtures are built with raw_connection, which skips the open's probes and
 * migrations, so a file can be put into a state the open must then face: garbage bytes, a bad WAL
 * header, a legacy, newer, reset or negative schema version, or a missing parent directory.
 * Several tests then reopen the file plainly or compare its bytes to show that a refusal left it
 * unchanged. A seeded fuzz loop and direct calls to probe_wal_sidecar, map_open_sqlite_error and
 * load_sqlite_vec_library test those helpers on their own.
 */
#include "engine/store/writer_open.h"

#include <sqlite3.h>

#include <random>

#include <gtest/gtest.h>

#include "engine/store/connection_setup.h"
#include "engine/store/open_probes.h"
#include "engine/store/sqlite_vec_extension.h"
#include "support/open_database.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::open_database;
using testing::TempDir;

// A plain connection for building fixtures (no probes, no migrations).
sql::Connection raw_connection(const std::string& path) {
  // Fails the test without aborting it, so a fixture can go on to the next statement.
  auto conn = open_managed_connection(path);
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

// Builds a 32-byte WAL header with only the magic, big-endian in bytes 0 to 3, and the page size,
// big-endian in bytes 8 to 11; every other byte is zero. For example, page_size 4096 (0x1000)
// gives bytes 8 to 11 of 00 00 10 00.
std::string wal_header(uint32_t magic, uint32_t page_size) {
  std::string header(32, '\0');
  for (int i = 0; i < 4; ++i) {
    header[static_cast<size_t>(i)] = static_cast<char>(magic >> (24 - 8 * i));
    header[static_cast<size_t>(8 + i)] = static_cast<char>(page_size >> (24 - 8 * i));
  }
  return header;
}

TEST(WriterOpen, ConnectionsAnswerThePinnedVersions) {
  TempDir dir;
  auto db = open_database(dir.file("mem.db"));
  ASSERT_TRUE(db.has_value());
  auto& writer = db->opened.writer;
  EXPECT_EQ(writer.query_text("SELECT sqlite_version()")->value_or(""), "3.53.2");
  EXPECT_EQ(writer.query_text("SELECT vec_version()")->value_or(""), "v0.1.9");
  EXPECT_EQ(writer.query_text("PRAGMA journal_mode")->value_or(""), "wal");
  EXPECT_EQ(writer.query_int64("PRAGMA secure_delete")->value_or(-1), 1);
  EXPECT_EQ(writer.query_int64("PRAGMA synchronous")->value_or(-1), 1);  // NORMAL
  // Every later connection of the process has the extension too.
  auto other = raw_connection(dir.file("other.db"));
  // other.db was never passed through open_database, so vec_version answers only if the extension
  // stays registered for every later connection of the process.
  EXPECT_EQ(other.query_text("SELECT vec_version()")->value_or(""), "v0.1.9");
}

TEST(WriterOpen, GarbageMainFileIsHeaderCorruption) {
  TempDir dir;
  // 8192 bytes of 'x' carry no SQLite header, so the header probe refuses the file with SQLite's
  // NOTADB code 26.
  std::string garbage(8192, 'x');
  testing::write_file(dir.file("mem.db"), garbage);
  auto db = open_database(dir.file("mem.db"));
  ASSERT_FALSE(db.has_value());
  auto& corruption = std::get<Corruption>(db.error());
  EXPECT_EQ(corruption.recovery_hint_code, "E_CORRUPT_HEADER");
  EXPECT_EQ(corruption.stage, OpenStage::HeaderProbe);
  EXPECT_EQ(corruption.sqlite_code, 26);
}

TEST(WriterOpen, BadWalHeaderIsWalReplayCorruption) {
  TempDir dir;
  { ASSERT_TRUE(open_database(dir.file("mem.db")).has_value()); }
  // A valid database exists first, so the only fault is this all-zero WAL header, which the
  // sidecar probe rejects.
  testing::write_file(dir.file("mem.db-wal"), std::string(32, '\0'));
  auto db = open_database(dir.file("mem.db"));
  ASSERT_FALSE(db.has_value());
  auto& corruption = std::get<Corruption>(db.error());
  EXPECT_EQ(corruption.recovery_hint_code, "E_CORRUPT_WAL_REPLAY");
  EXPECT_EQ(corruption.kind, CorruptionKind::WalReplayFailure);
  // The WAL probe rejects the file before SQLite runs, so no SQLite code is attached.
  EXPECT_EQ(corruption.sqlite_code, std::nullopt);
}

TEST(WalProbe, ChecksMagicAndPageSizeOfAFullHeader) {
  TempDir dir;
  std::string db = dir.file("mem.db");
  const std::pair<std::string, bool> cases[] = {
      {std::string(10, '\x55'), true},                  // too short to judge
      {std::string(32, '\0'), false},
      {wal_header(0x377F0682, 1000), false},
      {wal_header(0x377F0682, 65536), true},
      {wal_header(0x377F0683, 512), true},
      {wal_header(0x377F0683, 256), false},
      {wal_header(0x377F0683, 131072), false},
      {wal_header(0x377F0684, 4096), false},
  };
  // With no -wal file at all the probe passes. Each later case overwrites the same sidecar.
  EXPECT_TRUE(probe_wal_sidecar(db).has_value());  // no file at all
  // Headers shorter than 32 bytes pass, because there is too little to judge. Full headers fail if
  // the magic is outside the accepted pair, or if the page size is not a power of two from 512 to
  // 65536.
  for (const auto& [bytes, passes] : cases) {
    testing::write_file(db + "-wal", bytes);
    EXPECT_EQ(probe_wal_sidecar(db).has_value(), passes) << bytes.size();
  }
}

TEST(WriterOpen, LegacyLayoutIsRefusedBeforeAnyMigration) {
  TempDir dir;
  {
    auto conn = raw_connection(dir.file("mem.db"));
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE kelmar_chunks(x); PRAGMA user_version = 3;"));
  }
  auto db = open_database(dir.file("mem.db"));
  ASSERT_FALSE(db.has_value());
  const auto& refused = std::get<IncompatibleSchemaVersion>(db.error());
  EXPECT_EQ(std::pair(refused.found, refused.supported), std::pair(3u, 31u));
  EXPECT_EQ(refused.legacy_table, "kelmar_chunks");
  EXPECT_EQ(describe_open_error(db.error()),
            "database schema version 3 is incompatible with supported version 31: database file \"" +
                dir.file("mem.db") + "\" has the table layout of an earlier format (it holds the table "
                "\"kelmar_chunks\"), which this version can neither open nor upgrade, so it was refused and left "
                "as it was.");
  // The file is reopened plainly: no canonical_nodes table and an unchanged user_version of 3 show
  // that no migration step ran before the refusal.
  auto conn = raw_connection(dir.file("mem.db"));
  EXPECT_FALSE(table_exists(conn, "canonical_nodes"));
  EXPECT_EQ(conn.query_int64("PRAGMA user_version")->value_or(-1), 3);
}

TEST(WriterOpen, NewerDatabaseIsRefusedAndLeftAlone) {
  TempDir dir;
  {
    auto conn = raw_connection(dir.file("mem.db"));
    // A table the newer version added; a file without any of the engine's would be another
    // application's.
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE _korvane_future(x); PRAGMA user_version = 32;"));
  }
  auto db = open_database(dir.file("mem.db"));
  ASSERT_FALSE(db.has_value());
  const auto& refused = std::get<IncompatibleSchemaVersion>(db.error());
  EXPECT_EQ(std::pair(refused.found, refused.supported), std::pair(32u, 31u));
  EXPECT_EQ(describe_open_error(db.error()),
            "database schema version 32 is incompatible with supported version 31: database file \"" +
                dir.file("mem.db") + "\" was written by a newer version of korvane (schema version 32; this version "
                "reads schema versions up to 31), and this version cannot open it. Upgrade korvane to open it.");
  auto conn = raw_connection(dir.file("mem.db"));
  EXPECT_EQ(conn.query_int64("PRAGMA user_version")->value_or(-1), 32);
  // The schema meta table is missing, so the refused open wrote nothing into the newer file.
  EXPECT_FALSE(table_exists(conn, "_korvane_schema_meta"));
}

TEST(WriterOpen, SchemaVersionResetToZeroOverItsTablesIsRefusedAndLeftUntouched) {
  TempDir dir;
  const std::string db = dir.file("mem.db");
  { ASSERT_TRUE(open_database(db).has_value()); }
  { ASSERT_TRUE(raw_connection(db).execute_batch("PRAGMA user_version = 0;")); }
  // The bytes are captured after the reset, so each failed open below can be compared against
  // them.
  const std::string bytes = testing::read_file(db);
  // Opens twice: the second refusal shows the first one left nothing behind that would change the
  // outcome.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = open_database(db);
    ASSERT_FALSE(again.has_value());
    const auto& failed = std::get<MigrationFailed>(again.error());
    EXPECT_EQ(failed.step, 0u);
    EXPECT_EQ(failed.version_before, 0u);
    EXPECT_EQ(failed.version_after, 0u);
    EXPECT_TRUE(failed.detail.starts_with(
        "user_version is 0 but the database already holds _korvane_batch_times, _korvane_embed_probe, "))
        << failed.detail;
    EXPECT_NE(failed.detail.find("canonical_nodes"), std::string::npos) << failed.detail;
    EXPECT_TRUE(testing::read_file(db) == bytes) << "the file changed";
  }
}

TEST(WriterOpen, NegativeSchemaVersionCannotBeRead) {
  TempDir dir;
  { ASSERT_TRUE(raw_connection(dir.file("mem.db")).execute_batch("PRAGMA user_version = -5;")); }
  auto db = open_database(dir.file("mem.db"));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(std::get<OpenIo>(db.error()).message,
            "could not read schema version: \"" + dir.file("mem.db") + "\" has the schema version -5 (its PRAGMA "
            "user_version), which is negative: no version of korvane stores such a schema version; it was refused "
            "and left as it was");
}

TEST(WriterOpen, MissingParentDirectoryCreatesNoLockFile) {
  TempDir dir;
  auto db = open_database(dir.file("missing/mem.db"));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(std::get<OpenIo>(db.error()).message,
            "database parent directory is not accessible: \"" + dir.file("missing") + "\": No such file or directory");
  // The directory stays empty, so the failed open created no database, journal or lock file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Only SQLite's primary CORRUPT (11) and NOTADB (26) codes become Corruption, with a hint chosen
// by stage. The extended SQLITE_CORRUPT_VTAB, CANTOPEN (14), BUSY (5) and the wrapper's kNotSqlite
// all fall through to a generic OpenIo.
TEST(MapOpenSqliteError, OnlyExactCorruptAndNotadbAreCorruption) {
  const std::tuple<int, OpenStage, std::optional<std::string_view>> cases[] = {
      {26, OpenStage::HeaderProbe, "E_CORRUPT_HEADER"},
      {11, OpenStage::SchemaProbe, "E_CORRUPT_SCHEMA"},
      {11, OpenStage::WalReplay, "E_CORRUPT_WAL_REPLAY"},
      {SQLITE_CORRUPT_VTAB, OpenStage::HeaderProbe, std::nullopt},
      {14, OpenStage::HeaderProbe, std::nullopt},
      {5, OpenStage::WalReplay, std::nullopt},
      {sql::SqliteError::kNotSqlite, OpenStage::HeaderProbe, std::nullopt},
  };
  for (const auto& [code, stage, hint] : cases) {
    EngineOpenError mapped = map_open_sqlite_error(sql::SqliteError{code, "x"}, stage);
    if (hint) {
      EXPECT_EQ(std::get<Corruption>(mapped).recovery_hint_code, *hint) << code;
      EXPECT_EQ(std::get<Corruption>(mapped).sqlite_code, code);
    } else {
      EXPECT_EQ(std::get<OpenIo>(mapped).message, "could not open database") << code;
    }
  }
}

// Damaged files of every kind give a typed error or a clean open, never a crash.
TEST(WriterOpen, RandomAndTruncatedFilesNeverCrash) {
  TempDir dir;
  std::string seed_db = dir.file("seed.db");
  std::string seed_bytes, seed_wal;
  {
    auto seed = open_database(seed_db);
    ASSERT_TRUE(seed.has_value());
    auto& w = seed->opened.writer;
    // Turning off automatic checkpoints keeps all 50 inserts in the WAL, so seed_wal holds real
    // frames. The TRUNCATE checkpoint then moves them into the main file, so seed_bytes alone
    // holds every row.
    ASSERT_TRUE(w.execute_batch("PRAGMA wal_autocheckpoint = 0;"));
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(w.execute("INSERT INTO canonical_nodes(write_cursor, kind, body) VALUES (?1, 'note', ?2)",
                            int64_t{i + 1}, std::string(200, static_cast<char>('a' + i % 26))));
    }
    seed_wal = testing::read_file(seed_db + "-wal");
    ASSERT_TRUE(w.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
    seed_bytes = testing::read_file(seed_db);
  }
  ASSERT_GT(seed_wal.size(), 32u);

  // The fixed seed makes the 320 damaged files the same on every run.
  std::mt19937 rng(20261212);
  // Mode 0 cuts the file at a random length. Mode 1 XORs 16 random positions with a value from 1
  // to 255, so each byte hit once changes. Mode 2 replaces every byte. Mode 3 zeroes from a random
  // point in the first half to the end.
  auto mutate = [&](std::string bytes, int mode) {
    std::uniform_int_distribution<size_t> pos(0, bytes.empty() ? 0 : bytes.size() - 1);
    switch (mode) {
      case 0: bytes.resize(pos(rng)); break;                            // truncated
      case 1: for (int i = 0; i < 16; ++i) bytes[pos(rng)] ^= static_cast<char>(1 + rng() % 255); break;
      case 2: for (auto& b : bytes) b = static_cast<char>(rng()); break;  // random bytes
      case 3: std::fill(bytes.begin() + static_cast<long>(pos(rng) / 2), bytes.end(), '\0'); break;
    }
    return bytes;
  };

  int opened = 0, refused = 0;
  // The main file cycles through the four modes by i % 4. Odd cases also get a damaged WAL whose
  // mode (i / 2) % 4 shifts against the main file's, so main and WAL damage are mixed. Even cases
  // have no WAL at all.
  for (int i = 0; i < 320; ++i) {
    std::string path = dir.file("case" + std::to_string(i) + ".db");
    testing::write_file(path, mutate(seed_bytes, i % 4));
    if (i % 2 == 1) testing::write_file(path + "-wal", mutate(seed_wal, (i / 2) % 4));
    auto db = open_database(path);
    if (db) {
      ++opened;
      // Reading a table on a file that opened still exercises damaged pages. Only a crash would
      // fail the test, not an error.
      auto count = db->opened.writer.query_int64("SELECT COUNT(*) FROM canonical_nodes");
      (void)count;  // may fail on a damaged page; it must not crash
    } else {
      ++refused;
    }
  }
  // Every case must end in one of the two branches. At least one refusal shows the damage actually
  // reached the probes.
  EXPECT_EQ(opened + refused, 320);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// Both a missing file and a file that is not a shared object must give an error that names the
// path. The last call shows the configured library itself loads.
TEST(SqliteVecLibrary, MissingOrUnloadableFileNamesThePath) {
  testing::TempDir dir;
  auto missing = load_sqlite_vec_library(dir.file("absent/vec0.so"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find(dir.file("absent/vec0.so")), std::string::npos) << missing.error();

  testing::write_file(dir.file("vec0.so"), "not a shared object");
  auto garbage = load_sqlite_vec_library(dir.file("vec0.so"));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_NE(garbage.error().find(dir.file("vec0.so")), std::string::npos) << garbage.error();

  EXPECT_TRUE(load_sqlite_vec_library(sqlite_vec_library_path()).has_value());
}

}  // namespace
}  // namespace korvane
