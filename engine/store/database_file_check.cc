/*
 * Checks a database path and its lock and SQLite side files with stat and faccessat before SQLite
 * touches them, and builds the messages used when a file is refused. check_database_files first
 * checks the main file's type and access, then the type of every side file, and only then the
 * access of the SQLite side files. check_database_header compares the file's first 16 bytes with
 * the SQLite header. The message helpers are shared, so each refusal reads "<what>: "<path>"
 * <finding>".
 */
#include "engine/store/database_file_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "embedder-api/embedder_error.h"
#include "platform/fs/regular_file.h"

namespace korvane {

namespace {

constexpr std::string_view kOpenDatabase = "could not open database";
constexpr std::string_view kOpenLockFile = "could not open database lock file";

// A side file that exists must be a regular file: SQLite would wait on a FIFO forever.
OpenResult<void> check_side_file(std::string_view what, const std::string& path, std::string_view role) {
  struct stat st{};
  // A stat failure is not reported here: SQLite creates a missing file itself, or reports its own
  // error.
  if (::stat(path.c_str(), &st) != 0) return {};  // missing (created when needed) or SQLite says why
  if (std::string_view kind = non_regular_file_kind(st.st_mode); !kind.empty()) {
    return open_io(path_failure(what, path, std::string(kind) + ", not " + std::string(role)));
  }
  return {};
}

// An SQLite side file that exists must be one this process may read and write: SQLite
// opens a log it may not write as it is, and every write of the engine would then fail.
OpenResult<void> check_side_file_access(const std::string& path, std::string_view holds) {
  // AT_EACCESS checks the effective user and group, which are the ones SQLite's open is judged by;
  // ENOENT means the file is missing, which is allowed.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0 || errno == ENOENT) return {};
  // errno is saved before later calls can overwrite it.
  const int error = errno;
  if (error == EACCES || error == EPERM || error == EROFS) {
    return open_io(path_failure(kOpenDatabase, path,
                                "is read-only to this process: it holds " + std::string(holds) +
                                    ", which SQLite writes, so the engine needs read and write permission on it "
                                    "(make it writable, or open a writable copy of the database and its files)"));
  }
  return open_io(path_errno_failure(kOpenDatabase, path, error));
}

}  // namespace

std::string_view non_regular_file_kind(unsigned mode) {
  // S_IFMT masks out the permission bits, leaving the file type.
  switch (mode & S_IFMT) {
    case S_IFREG: return {};
    case S_IFDIR: return "is a directory";
    case S_IFIFO: return "is a FIFO (named pipe)";
    case S_IFSOCK: return "is a socket";
    case S_IFCHR: return "is a character device";
    case S_IFBLK: return "is a block device";
    default: return "is not a regular file";
  }
}

std::string path_failure(std::string_view what, const std::string& path, std::string_view finding) {
  return std::string(what) + ": " + quote_escaped(path) + " " + std::string(finding);
}

std::string path_errno_failure(std::string_view what, const std::string& path, int error) {
  return std::string(what) + ": " + quote_escaped(path) + ": " + std::generic_category().message(error);
}

std::string read_only_database_message(const std::string& path) {
  return path_failure(kOpenDatabase, path,
                      "is read-only: the engine writes to its database file, so it needs write permission on it "
                      "(make the file writable, or open a writable copy)");
}

std::string read_only_open_message(const std::string& path) {
  struct statvfs fs {};
  // A read-only mount counts as no write permission even when the mode bits allow writing.
  const bool mounted_read_only = ::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
  if (mounted_read_only || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return read_only_database_message(path);
  }
  // No lock of SQLite's is held yet, so a descriptor of this process may be opened and
  // closed on the file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  const int error = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  // If the second try succeeds, there is no errno to show, so the message says the refusal has
  // since passed.
  const std::string reason = error != 0 ? " (" + std::generic_category().message(error) + ")"
                                        : " (the system refused it, and allows it again now)";
  return path_failure(kOpenDatabase, path,
                      "could not be opened for writing" + reason +
                          ", though this process may write it: an I/O error of the disk or the file system holding "
                          "it, and the file was not found damaged; try again, and check the disk and the file "
                          "system if it goes on");
}

OpenResult<void> check_database_files(const std::string& canonical_path) {
  struct stat st{};
  // Only ENOENT is accepted; any other stat error refuses the path with its errno text.
  if (::stat(canonical_path.c_str(), &st) != 0) {
    // A missing file is created by the open.
    if (errno != ENOENT) return open_io(path_errno_failure(kOpenDatabase, canonical_path, errno));
  } else {
    if (std::string_view kind = non_regular_file_kind(st.st_mode); !kind.empty()) {
      return open_io(path_failure(kOpenDatabase, canonical_path, std::string(kind) + ", not a database file"));
    }
    if (::faccessat(AT_FDCWD, canonical_path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
      const int error = errno;
      // This separates a file that is only read-only (for example mode 0444, where R|W fails with
      // EACCES but R alone succeeds) from one that cannot be read at all, which gets the errno
      // text.
      const bool readable = ::faccessat(AT_FDCWD, canonical_path.c_str(), R_OK, AT_EACCESS) == 0;
      if (readable && (error == EACCES || error == EPERM || error == EROFS)) {
        return open_io(read_only_database_message(canonical_path));
      }
      return open_io(path_errno_failure(kOpenDatabase, canonical_path, error));
    }
  }
  // The lock file is checked for its type only. Its access is not checked, unlike the SQLite side
  // files below.
  if (auto ok = check_side_file(kOpenLockFile, canonical_path + ".lock", "a lock file"); !ok) return ok;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (auto ok = check_side_file(kOpenDatabase, canonical_path + suffix, "an SQLite side file"); !ok) return ok;
  }
  const std::pair<const char*, std::string_view> side_files[] = {
      {"-wal", "the database's write-ahead log"},
      {"-shm", "the index of the database's write-ahead log"},
      {"-journal", "the database's rollback journal"}};
  for (const auto& [suffix, holds] : side_files) {
    if (auto ok = check_side_file_access(canonical_path + suffix, holds); !ok) return ok;
  }
  return {};
}

OpenResult<void> check_database_header(const std::string& canonical_path) {
  // The explicit length keeps the terminating NUL, so all 16 header bytes are compared.
  static constexpr std::string_view kHeader{"SQLite format 3", 16};  // its NUL included
  auto start = fs::read_file_start(canonical_path, kHeader.size());
  // A non-empty file shorter than 16 bytes differs from kHeader and is refused, since SQLite would
  // otherwise write over it.
  if (!start || start->empty() || *start == kHeader) return {};  // unreadable (SQLite says why), empty, or a database
  Corruption refused = Corruption::of_stage(OpenStage::HeaderProbe, SQLITE_NOTADB);
  refused.path = canonical_path;
  return std::unexpected(EngineOpenError(std::move(refused)));
}

}  // namespace korvane
