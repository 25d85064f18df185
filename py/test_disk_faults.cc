/*
 * Fails chosen disk calls that SQLite's Unix layer makes, for tests. install swaps the layer's
 * open, close, pread, pwrite, ftruncate and unlink for wrappers, once per process, and keeps the
 * originals in real. Each wrapper asks fails_on_path or fails_on_descriptor whether the armed
 * Fault covers this call and file; if so it sets errno and returns -1, otherwise it passes the
 * call to the original. open and close keep fd_paths, so calls made by descriptor can be matched
 * to the armed path. The Python hooks arm, disarm and read the Fault, all under state_mutex.
 */
#include "py/test_disk_faults.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "py/entry_point.h"

namespace korvane::py {

namespace {

using OpenCall = int (*)(const char*, int, int);
using CloseCall = int (*)(int);
using PreadCall = ssize_t (*)(int, void*, size_t, off_t);
using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);
using FtruncateCall = int (*)(int, off_t);
using UnlinkCall = int (*)(const char*);

// SQLite's own system calls, taken once when the replacements are installed.
struct RealCalls {
  OpenCall open = nullptr;
  CloseCall close = nullptr;
  PreadCall pread = nullptr;
  PwriteCall pwrite = nullptr;
  FtruncateCall ftruncate = nullptr;
  UnlinkCall unlink = nullptr;
};

// calls counts the matching calls since arming, and failed counts those that were made to fail.
struct Fault {
  std::string path;
  std::vector<std::string> calls_failed;  // the kinds of call counted
  // The 1-based index of the call to fail; 0 means the calls are only counted.
  uint64_t nth = 0;
  int error = 0;
  bool persistent = false;
  uint64_t calls = 0;
  uint64_t failed = 0;
};

std::mutex state_mutex;
RealCalls real;                                  // written once, before the first replacement runs
std::optional<Fault> armed;                      // under state_mutex
// A descriptor opened before install has no entry here until fails_on_descriptor looks it up.
std::unordered_map<int, std::string> fd_paths;   // under state_mutex: the files SQLite has open

// The path of a descriptor opened before the replacements were installed.
std::string path_of_descriptor(int fd) {
  // readlink writes no terminating NUL, so the length it returns sizes the string; a failed lookup
  // yields an empty path.
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// Counts the call when it is the armed kind on the armed file; true (with `error` set)
// when it is to fail.
bool counted(std::string_view call) {
  // Only checks that a Fault is armed and lists this kind of call; the path test and the counting
  // happen in fails.
  return armed && std::find(armed->calls_failed.begin(), armed->calls_failed.end(), call) != armed->calls_failed.end();
}

bool fails(std::string_view call, const std::string& path, int* error) {
  if (!counted(call) || armed->path != path) return false;
  const uint64_t count = ++armed->calls;
  // Worked case: with nth 2 and not persistent, call 1 passes, call 2 fails and call 3 passes;
  // when persistent, calls 2, 3 and every later one fail. With nth 0, every call is counted and
  // none fails.
  if (armed->nth == 0 || count < armed->nth || (count > armed->nth && !armed->persistent)) return false;
  ++armed->failed;
  *error = armed->error;
  return true;
}

bool fails_on_descriptor(std::string_view call, int fd, int* error) {
  std::lock_guard lock(state_mutex);
  // This check comes before the map lookup, so no /proc read happens for a call that could not be
  // counted.
  if (!counted(call)) return false;
  auto found = fd_paths.find(fd);
  // A descriptor opened before install has no entry; its path is read once from /proc and then
  // cached.
  if (found == fd_paths.end()) found = fd_paths.emplace(fd, path_of_descriptor(fd)).first;
  return fails(call, found->second, error);
}

bool fails_on_path(std::string_view call, const char* path, int* error) {
  std::lock_guard lock(state_mutex);
  // A null path is never counted.
  return path != nullptr && fails(call, path, error);
}

int faulty_open(const char* path, int flags, int mode) {
  int error = 0;
  if (fails_on_path("open", path, &error)) {
    errno = error;
    return -1;
  }
  // state_mutex is not held across the real disk call.
  const int fd = real.open(path, flags, mode);
  if (fd >= 0) {
    // errno is saved and restored around the map update, so the caller sees errno as the real open
    // left it.
    const int saved = errno;
    std::lock_guard lock(state_mutex);
    // Recording the path lets later pread, pwrite and ftruncate calls on this descriptor be
    // matched to it; a reused descriptor number overwrites its old entry.
    fd_paths[fd] = path;
    errno = saved;
  }
  return fd;
}

// close is never failed; it only forgets the descriptor before the real close, so a number reused
// later is looked up afresh.
int faulty_close(int fd) {
  {
    std::lock_guard lock(state_mutex);
    fd_paths.erase(fd);
  }
  return real.close(fd);
}

ssize_t faulty_pread(int fd, void* buffer, size_t count, off_t offset) {
  int error = 0;
  if (fails_on_descriptor("pread", fd, &error)) {
    errno = error;
    return -1;
  }
  return real.pread(fd, buffer, count, offset);
}

ssize_t faulty_pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  int error = 0;
  if (fails_on_descriptor("pwrite", fd, &error)) {
    errno = error;
    return -1;
  }
  return real.pwrite(fd, buffer, count, offset);
}

int faulty_ftruncate(int fd, off_t length) {
  int error = 0;
  if (fails_on_descriptor("ftruncate", fd, &error)) {
    errno = error;
    return -1;
  }
  return real.ftruncate(fd, length);
}

int faulty_unlink(const char* path) {
  int error = 0;
  if (fails_on_path("unlink", path, &error)) {
    errno = error;
    return -1;
  }
  return real.unlink(path);
}

template <class Call>
bool replace(sqlite3_vfs* vfs, const char* name, Call* original, Call replacement) {
  *original = reinterpret_cast<Call>(vfs->xGetSystemCall(vfs, name));
  if (*original == nullptr) return false;
  return vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(replacement)) == SQLITE_OK;
}

// Installs the replacements in SQLite's Unix layer, once per process.
bool install() {
  // A function-local static runs the lambda once, even with several threads. Its result, true or
  // false, is kept, so a failed install is never tried again.
  static const bool installed = [] {
    if (sqlite3_initialize() != SQLITE_OK) return false;
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    // System-call replacement belongs to version 3 of the sqlite3_vfs structure; an older
    // structure, or one without xSetSystemCall, cannot be hooked.
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return false;
    // The && chain stops at the first replacement that fails, and the earlier replacements stay in
    // place.
    return replace(vfs, "open", &real.open, &faulty_open) && replace(vfs, "close", &real.close, &faulty_close) &&
           replace(vfs, "pread", &real.pread, &faulty_pread) && replace(vfs, "pwrite", &real.pwrite, &faulty_pwrite) &&
           replace(vfs, "ftruncate", &real.ftruncate, &faulty_ftruncate) &&
           replace(vfs, "unlink", &real.unlink, &faulty_unlink);
  }();
  return installed;
}

bool known_call(std::string_view call) {
  // close is not in this list, so it cannot be armed.
  for (std::string_view known : {"open", "pread", "pwrite", "ftruncate", "unlink"}) {
    if (call == known) return true;
  }
  return false;
}

}  // namespace

PyObject* disk_fault_hook(PyObject*, PyObject* args) {
  return guarded_entry([&]() -> PyObject* {
  const char* path = nullptr;
  const char* call = nullptr;
  unsigned long long nth = 0;
  int error = EIO;
  int persistent = 0;
  // Every argument is optional; without a path the hook disarms, and errno defaults to EIO.
  if (!PyArg_ParseTuple(args, "|ssKip", &path, &call, &nth, &error, &persistent)) return nullptr;
  // Install runs even when only disarming, so the first call of the hook performs the swap.
  if (!install()) {
    PyErr_SetString(PyExc_RuntimeError, "SQLite's system calls cannot be replaced");
    return nullptr;
  }
  std::lock_guard lock(state_mutex);
  if (path == nullptr) {
    armed.reset();
    Py_RETURN_NONE;
  }
  std::vector<std::string> kinds;
  // Splits on commas: "ftruncate,unlink" gives two kinds, and "open," gives just "open" because
  // the loop ends when nothing is left. ",open" gives an empty kind, which known_call rejects.
  for (std::string_view rest = call != nullptr ? call : ""; !rest.empty();) {
    const size_t comma = rest.find(',');
    kinds.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (kinds.empty() || !std::all_of(kinds.begin(), kinds.end(), known_call)) {
    PyErr_SetString(PyExc_ValueError, "call is one or more of open, pread, pwrite, ftruncate, unlink, by commas");
    return nullptr;
  }
  // Arming replaces any earlier Fault, with both counts back at zero.
  armed = Fault{path, std::move(kinds), nth, error, persistent != 0, 0, 0};
  Py_RETURN_NONE;
  });
}

PyObject* disk_calls_hook(PyObject*, PyObject*) {
  std::lock_guard lock(state_mutex);
  // With nothing armed, both counts are 0.
  if (!armed) return Py_BuildValue("(KK)", 0ULL, 0ULL);
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(armed->calls),
                       static_cast<unsigned long long>(armed->failed));
}

}  // namespace korvane::py
