#include "engine/store/lock_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "engine/store/database_file_check.h"
#include "platform/fs/regular_file.h"
#include "platform/process/unique_fd.h"

namespace korvane {

namespace {

// The database files held by this process's engines, by device and inode. An entry made
// before a fork belongs to the parent: the child sees another owner and does not count it.
struct HeldFile {
  pid_t owner = 0;
  // The two locked descriptors, owned by the LockFile (kept here for a forked child).
  int lock_fd = -1;
  int database_fd = -1;
  // Descriptors on the file that must not be closed while an engine of this process uses
  // it (a race handed the opener a file already held here); closed with the entry.
  std::vector<int> parked;
};
using FileKey = std::pair<dev_t, ino_t>;

std::mutex& held_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<FileKey, HeldFile>& held_files() {
  static std::map<FileKey, HeldFile> files;
  return files;
}

HeldFile* held_here(const FileKey& key) {
  auto found = held_files().find(key);
  return found != held_files().end() && found->second.owner == ::getpid() ? &found->second : nullptr;
}

// A fork copies every held descriptor into the child, and the copies share the parent's
// open file descriptions and with them the flocks: as long as any child kept them, the
// file would stay locked after the parent's engine closed, even against the parent's own
// reopen. So the child closes its copies at once, and only closes them: an unlock
// (LOCK_UN) would act on the description the parent still holds and release its lock.
// The table is held across the fork so the child's copy of it is whole; the child then
// forgets it, as the engines it inherited are not its own.
void hold_table_before_fork() { held_mutex().lock(); }
void release_table_in_parent() { held_mutex().unlock(); }
void drop_inherited_locks_in_child() {
  for (auto& [key, held] : held_files()) {
    ::close(held.lock_fd);
    ::close(held.database_fd);
    for (int fd : held.parked) ::close(fd);
  }
  held_files().clear();
  held_mutex().unlock();
}

void register_fork_handlers_once() {
  static const int registered =
      ::pthread_atfork(hold_table_before_fork, release_table_in_parent, drop_inherited_locks_in_child);
  (void)registered;
}

}  // namespace

LockFile::LockFile(LockFile&& other) noexcept
    : owner_(other.owner_),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      database_fd_(std::exchange(other.database_fd_, -1)),
      device_(other.device_),
      inode_(other.inode_),
      created_lock_path_(std::move(other.created_lock_path_)),
      previous_content_(std::move(other.previous_content_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close();
    owner_ = other.owner_;
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    database_fd_ = std::exchange(other.database_fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
    created_lock_path_ = std::move(other.created_lock_path_);
    previous_content_ = std::move(other.previous_content_);
  }
  return *this;
}

LockFile::~LockFile() { close(); }

void LockFile::close() noexcept {
  if (lock_fd_ < 0 && database_fd_ < 0) return;
  if (!owner_.is_current()) {
    // Inherited through fork: the child closed its copies then, and the numbers may name
    // other files by now.
    lock_fd_ = database_fd_ = -1;
    return;
  }
  std::lock_guard guard(held_mutex());
  if (database_fd_ >= 0) {
    ::close(std::exchange(database_fd_, -1));
    if (HeldFile* held = held_here({device_, inode_})) {
      for (int fd : held->parked) ::close(fd);
      held_files().erase({device_, inode_});
    }
  }
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

namespace {

// Removes `path` when it still names the file open at `fd`.
void remove_if_still_named(const std::string& path, int fd) noexcept {
  struct stat by_name{};
  struct stat held{};
  if (::stat(path.c_str(), &by_name) != 0 || ::fstat(fd, &held) != 0) return;
  if (by_name.st_dev == held.st_dev && by_name.st_ino == held.st_ino) ::unlink(path.c_str());
}

// Replaces the content of the file open at `fd` with `content`; failures are ignored (the
// content only informs).
void restore_content(int fd, const std::string& content) noexcept {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return;
  (void)fs::write_fully(fd, content);
}

}  // namespace

void LockFile::close_after_failed_open() noexcept {
  if (lock_fd_ >= 0 && !created_lock_path_.empty()) {
    remove_if_still_named(created_lock_path_, lock_fd_);
  } else if (lock_fd_ >= 0 && previous_content_) {
    restore_content(lock_fd_, *previous_content_);
  }
  close();
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void write_pid(int fd) {
  // Failures here are ignored: the lock is what excludes, the content only informs.
  if (::ftruncate(fd, 0) != 0) return;
  if (::lseek(fd, 0, SEEK_SET) < 0) return;
  std::string text = std::to_string(static_cast<unsigned long>(::getpid()));
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    written += static_cast<size_t>(n);
  }
}

enum class FlockOutcome { Taken, Busy, Failed };

FlockOutcome try_exclusive_flock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return FlockOutcome::Taken;
  return errno == EWOULDBLOCK ? FlockOutcome::Busy : FlockOutcome::Failed;
}

std::unexpected<EngineOpenError> locked_by(std::optional<uint32_t> holder, const std::string& path) {
  return std::unexpected(EngineOpenError(DatabaseLocked{holder, path}));
}

// The refusal of a descriptor that is not on a regular file (a FIFO, a directory, ...).
std::optional<EngineOpenError> refuse_non_regular(int fd, std::string_view what, const std::string& path,
                                                  std::string_view role) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return EngineOpenError(OpenIo{path_errno_failure(what, path, errno)});
  std::string_view kind = non_regular_file_kind(st.st_mode);
  if (kind.empty()) return std::nullopt;
  return EngineOpenError(OpenIo{path_failure(what, path, std::string(kind) + ", not " + std::string(role))});
}

// Opens the lock file, creating it when missing; `created` tells whether this call did.
process::UniqueFd open_lock_file(const std::string& lock_path, bool& created) {
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NONBLOCK;
  created = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    process::UniqueFd fd(::open(lock_path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (fd.valid() || errno != EEXIST) {
      created = fd.valid();
      return fd;
    }
    fd = process::UniqueFd(::open(lock_path.c_str(), kFlags));
    if (fd.valid() || errno != ENOENT) return fd;  // else it went in between: again
  }
  // A symbolic link to a missing file: created through the link.
  return process::UniqueFd(::open(lock_path.c_str(), kFlags | O_CREAT, 0600));
}

// While held, removes a lock file that this open created unless the open goes through.
class CreatedLockFile {
 public:
  CreatedLockFile(const std::string& path, bool created, int fd) : path_(created ? path : std::string()), fd_(fd) {}
  CreatedLockFile(const CreatedLockFile&) = delete;
  CreatedLockFile& operator=(const CreatedLockFile&) = delete;
  ~CreatedLockFile() {
    if (!path_.empty()) remove_if_still_named(path_, fd_);
  }
  // The open went through: the path (empty when the file was there before) moves on.
  std::string keep() { return std::exchange(path_, std::string()); }

 private:
  std::string path_;
  int fd_;
};

// The content of a lock file that was there before, to put back if the open fails; none
// when it cannot be read or is larger than a lock file's content can reasonably be.
std::optional<std::string> read_previous_content(int fd) {
  constexpr size_t kLimit = 4096;
  std::string content(kLimit + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    const auto n = fs::read_at(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  if (got > kLimit) return std::nullopt;
  content.resize(got);
  return content;
}

std::optional<uint32_t> read_holder_pid(const std::string& lock_path) {
  std::ifstream in(lock_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_holder_pid(content.str());
}

}  // namespace

std::optional<uint32_t> parse_holder_pid(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

OpenResult<LockFile> acquire_lock(const std::string& canonical_path) {
  const std::string lock_path = canonical_path + ".lock";
  // A NUL byte would silently cut the path short and lock another file.
  if (lock_path.find('\0') != std::string::npos) return open_io("could not open database lock file");
  register_fork_handlers_once();
  std::lock_guard guard(held_mutex());
  // An engine of this process holds the file: refused before any descriptor on it opens.
  if (struct stat st{}; ::stat(canonical_path.c_str(), &st) == 0 && held_here({st.st_dev, st.st_ino})) {
    return locked_by(static_cast<uint32_t>(::getpid()), canonical_path);
  }

  bool created = false;
  process::UniqueFd lock = open_lock_file(lock_path, created);
  if (!lock.valid()) return open_io(path_errno_failure("could not open database lock file", lock_path, errno));
  if (auto refused = refuse_non_regular(lock.get(), "could not open database lock file", lock_path, "a lock file")) {
    return std::unexpected(std::move(*refused));
  }
  if (FlockOutcome taken = try_exclusive_flock(lock.get()); taken != FlockOutcome::Taken) {
    if (taken == FlockOutcome::Failed) {
      return open_io(path_errno_failure("could not acquire database lock", lock_path, errno));
    }
    lock.reset();
    return locked_by(read_holder_pid(lock_path), canonical_path);
  }
  CreatedLockFile created_lock(lock_path, created, lock.get());

  // The database file itself, created here (empty) when missing, so a new database is
  // guarded from the start: no open reaches SQLite without this flock. Non-blocking, so a
  // FIFO in its place cannot hold the open.
  process::UniqueFd database(::open(canonical_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!database.valid()) return open_io(path_errno_failure("could not open database", canonical_path, errno));
  if (auto refused = refuse_non_regular(database.get(), "could not open database", canonical_path, "a database file")) {
    return std::unexpected(std::move(*refused));
  }
  struct stat st{};
  if (::fstat(database.get(), &st) != 0) {
    return open_io(path_errno_failure("could not open database", canonical_path, errno));
  }
  const FileKey key{st.st_dev, st.st_ino};
  if (HeldFile* held = held_here(key)) {
    // The name was swapped for a file an engine here holds: closing this descriptor would
    // drop that engine's SQLite locks, so it is kept until that engine lets go.
    held->parked.push_back(database.release());
    return locked_by(static_cast<uint32_t>(::getpid()), canonical_path);
  }
  if (FlockOutcome taken = try_exclusive_flock(database.get()); taken != FlockOutcome::Taken) {
    if (taken == FlockOutcome::Failed) {
      return open_io(path_errno_failure("could not acquire database lock", canonical_path, errno));
    }
    // Held by another process under another name (or the lock file was replaced): the
    // holder's pid is in a lock file this open cannot know.
    return locked_by(std::nullopt, canonical_path);
  }

  // A file that was there before gets this process's id in place of its content, which a
  // failed open puts back; one too large to keep (no lock file's content) is left as it is:
  // the lock is what excludes, the content only informs.
  std::optional<std::string> previous = created ? std::nullopt : read_previous_content(lock.get());
  if (created || previous) write_pid(lock.get());
  held_files()[key] = HeldFile{::getpid(), lock.get(), database.get(), {}};
  std::string created_lock_path = created_lock.keep();
  return LockFile(lock.release(), database.release(), key.first, key.second, std::move(created_lock_path),
                  std::move(previous));
}

}  // namespace korvane
