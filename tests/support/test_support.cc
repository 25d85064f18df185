#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "engine/store/perf_experiments.h"

namespace korvane::testing {

namespace {

// With the tuning switches on, their process-wide part runs before any test opens a
// connection, so a whole test binary can run on the engine's own page cache.
[[maybe_unused]] const bool perf_switches_applied = [] {
  if (std::getenv("KORVANE_PERF_EXPERIMENTS") != nullptr) init_perf_experiments_runtime();
  return true;
}();

}  // namespace

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::set<std::string> needles_in_file(const std::string& path, const std::vector<std::string>& needles) {
  std::set<std::string> found;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return found;
  const std::string bytes = read_file(path);
  std::multimap<std::string_view, const std::string*> by_head;
  for (const std::string& n : needles) by_head.emplace(std::string_view(n).substr(0, 8), &n);
  for (size_t at = 0; at + 8 <= bytes.size(); ++at) {
    auto [first, last] = by_head.equal_range(std::string_view(bytes).substr(at, 8));
    for (auto it = first; it != last; ++it) {
      if (bytes.compare(at, it->second->size(), *it->second) == 0) found.insert(*it->second);
    }
  }
  return found;
}

std::filesystem::path shared_data_dir() {
  if (const char* env = std::getenv("KORVANE_SHARED_DIR")) return env;
  // ../shared beside the checkout, or beside any directory above it (worktrees sit deeper).
  for (std::filesystem::path dir = std::filesystem::path(KORVANE_SOURCE_DIR).parent_path();
       !dir.empty() && dir != dir.parent_path(); dir = dir.parent_path()) {
    std::filesystem::path candidate = dir / "shared";
    if (std::filesystem::exists(candidate / "models")) return candidate;
  }
  return {};
}

}  // namespace korvane::testing
