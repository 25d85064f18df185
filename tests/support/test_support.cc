#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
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
