#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvane::testing {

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
