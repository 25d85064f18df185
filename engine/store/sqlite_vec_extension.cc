#include "engine/store/sqlite_vec_extension.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace korvane {

namespace {

void anchor_symbol() {}

// The file mapped at `address`, read from /proc/self/maps: an absolute path for the
// executable and for shared objects alike (dladdr names the executable by argv[0]).
std::string mapped_file_of(const void* address) {
  const auto target = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) != 2) continue;
    if (target < begin || target >= end) continue;
    size_t slash = line.find('/');
    return slash == std::string::npos ? std::string() : line.substr(slash);
  }
  return {};
}

std::string directory_of_this_binary() {
  std::string file = mapped_file_of(reinterpret_cast<const void*>(&anchor_symbol));
  if (file.empty()) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&anchor_symbol), &info) == 0 || info.dli_fname == nullptr) return ".";
    file = info.dli_fname;
  }
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

}  // namespace

// In a folder of its own: a vec0.so right beside the Python module would show as a
// module of the package.
std::string sqlite_vec_library_path() { return directory_of_this_binary() + "/sqlite-vec/vec0.so"; }

std::expected<void (*)(), std::string> load_sqlite_vec_library(const std::string& path) {
  // vec0.so leaves sqrtf and friends to be resolved from an already loaded libm.
  dlopen("libm.so.6", RTLD_NOW | RTLD_GLOBAL);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected("could not load sqlite-vec extension " + path + ": " + (why ? why : "unknown error"));
  }
  void* entry = dlsym(handle, "sqlite3_vec_init");
  if (entry == nullptr) {
    dlclose(handle);
    return std::unexpected("could not load sqlite-vec extension " + path + ": no sqlite3_vec_init entry point");
  }
  // The handle stays open for the life of the process: every later connection calls in.
  return reinterpret_cast<void (*)()>(entry);
}

std::expected<void, std::string> register_sqlite_vec_extension() {
  static std::once_flag once;
  static std::expected<void (*)(), std::string> entry;
  std::call_once(once, [] { entry = load_sqlite_vec_library(sqlite_vec_library_path()); });
  if (!entry) return std::unexpected(entry.error());
  // Registered on every call: a repeat is a no-op to SQLite, and the process-wide tuning
  // switches shut SQLite down, which forgets the registrations made before.
  sqlite3_auto_extension(*entry);  // result code ignored: a failure shows when vec0 is missing
  return {};
}

}  // namespace korvane
