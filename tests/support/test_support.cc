/*
 * Helpers the C++ tests share: a temporary directory that removes itself, whole-file reads and
 * writes, a one-pass search of a file for many byte strings, seed ranges the environment can
 * widen, the shared data folder, and floats as JSON. A namespace-scope initializer also runs the
 * tuning switches' setup during static initialization.
 */
#include "support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "engine/store/perf_experiments.h"

namespace korvane::testing {

namespace {

// With the tuning switches on, their process-wide part runs before any test opens a
// connection, so a whole test binary can run on the engine's own page cache.
[[maybe_unused]] const bool perf_switches_applied = [] {
  // Only whether the variable is set is checked, not its value.
  if (std::getenv("KORVANE_PERF_EXPERIMENTS") != nullptr) init_perf_experiments_runtime(process::Environment::capture());
  return true;
}();

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in this buffer in place, so templ holds the created
  // directory's name afterwards.
  std::string templ = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // Errors are swallowed so a directory that cannot be removed never makes the destructor throw.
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
  const auto head = [](const char* p) {
    uint64_t h;
    std::memcpy(&h, p, sizeof h);
    return h;
  };
  // A bit per 20-bit hash of the heads turns most positions away before the map is asked.
  const auto bit = [](uint64_t h) { return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 44); };
  std::vector<bool> heads(size_t{1} << 20);
  // A multimap, since several needles may share their first 8 bytes; each candidate is then
  // compared in full.
  std::unordered_multimap<uint64_t, const std::string*> by_head;
  for (const std::string& n : needles) {
    by_head.emplace(head(n.data()), &n);
    heads[bit(head(n.data()))] = true;
  }
  // Only positions with 8 bytes left are tried: a 10-byte file is tried at 0, 1 and 2.
  for (size_t at = 0; at + 8 <= bytes.size(); ++at) {
    const uint64_t h = head(bytes.data() + at);
    if (!heads[bit(h)]) continue;
    auto [first, last] = by_head.equal_range(h);
    for (auto it = first; it != last; ++it) {
      if (bytes.compare(at, it->second->size(), *it->second) == 0) found.insert(*it->second);
    }
  }
  return found;
}

std::vector<uint64_t> seeds_from_env(const char* name, uint64_t first, uint64_t count) {
  // For example "100:5" gives 100 to 104, while "100" alone keeps the default count.
  if (const char* env = std::getenv(name)) {
    char* end = nullptr;
    first = std::strtoull(env, &end, 10);
    if (end != nullptr && *end == ':') count = std::strtoull(end + 1, nullptr, 10);
  }
  std::vector<uint64_t> seeds;
  for (uint64_t s = first; s < first + count; ++s) seeds.push_back(s);
  return seeds;
}

std::filesystem::path shared_data_dir() {
  if (const char* env = std::getenv("KORVANE_SHARED_DIR")) return env;
  // ../shared beside the checkout, or beside any directory above it (worktrees sit deeper).
  for (std::filesystem::path dir = std::filesystem::path(KORVANE_SOURCE_DIR).parent_path();
       !dir.empty() && dir != dir.parent_path(); dir = dir.parent_path()) {
    std::filesystem::path candidate = dir / "shared";
    // A candidate counts only when it holds a models folder; the loop stops at the root, whose
    // parent is itself.
    if (std::filesystem::exists(candidate / "models")) return candidate;
  }
  return {};
}

std::string float_array_json(const std::vector<float>& values) {
  std::string out = "[";
  char number[32];
  for (size_t i = 0; i < values.size(); ++i) {
    // Nine significant digits keep each float's value: 0.1f is written as 0.100000001.
    std::snprintf(number, sizeof number, "%s%.9g", i ? "," : "", static_cast<double>(values[i]));
    out += number;
  }
  return out + "]";
}

}  // namespace korvane::testing
