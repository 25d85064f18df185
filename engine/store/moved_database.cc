#include "engine/store/moved_database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

namespace korvane {

namespace {

std::string main_path(sql::Connection& conn) {
  const char* path = sqlite3_db_filename(conn.raw(), "main");
  return path ? path : "";
}

std::string moved_message(const std::string& path) {
  return "database file was moved or deleted while open: " + path;
}

}  // namespace

sql::SqlResult<void> ensure_database_in_place(sql::Connection& conn) {
  int moved = 0;
  // SQLite compares the inode now at the path with the one it has open; a database
  // without a file (in memory) answers SQLITE_NOTFOUND and counts as in place.
  if (sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved == 0) {
    return {};
  }
  const std::string path = main_path(conn);
  return sql::sql_failure(SQLITE_READONLY_DBMOVED, moved_message(path) + "; writes are refused until it is back at "
                                                       "that path (writes since the last checkpoint are in " +
                                                       path + "-wal)");
}

Result<void> database_in_place(sql::Connection& conn) {
  auto in_place = ensure_database_in_place(conn);
  if (!in_place) return fail(EngineError::storage(std::move(in_place.error().message)));
  return {};
}

EngineError moved_at_close(sql::Connection& conn) {
  const std::string path = main_path(conn);
  return EngineError::storage(moved_message(path) + "; closed without merging the write-ahead log, so writes since "
                                                    "the last checkpoint remain in " +
                              path + "-wal (put the database file back at that path before opening it)");
}

OpenResult<void> refuse_orphaned_wal(const std::string& canonical_path) {
  struct stat info {};
  const bool present = ::stat(canonical_path.c_str(), &info) == 0;
  if (!present && errno != ENOENT) return {};
  // An empty file is what SQLite takes for a new database too: it would write one over
  // the log and delete the log. (A database file is never empty beside a log: the switch
  // to the log writes its first page.)
  if (present && info.st_size != 0) return {};
  const std::string wal_path = canonical_path + "-wal";
  struct stat log {};
  if (::stat(wal_path.c_str(), &log) != 0 || log.st_size == 0) return {};
  const std::string size = std::to_string(log.st_size);
  if (present) {
    return open_io("database file " + canonical_path + " is empty (0 bytes), but the write-ahead log " + wal_path +
                   " beside it holds data (" + size +
                   " bytes): the database file was cut or replaced while the log still held writes, and opening it "
                   "would make a new database over it and delete the log. Both were left as they were: put the "
                   "database file back (from a copy), or move the log aside to start a new database");
  }
  return open_io("database file " + canonical_path + " does not exist, but the write-ahead log " + wal_path +
                 " beside it holds data (" + size +
                 " bytes): the database was moved or deleted while the log still held writes. Put the database "
                 "file back at that path, or move the log aside to start a new database");
}

}  // namespace korvane
