// Shared helpers of the C++ tests.
#pragma once

#include <filesystem>
#include <string>

namespace korvane::testing {

// A fresh temporary directory, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, replacing it.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// The shared test data folder (../shared next to the checkout) or empty when absent.
std::filesystem::path shared_data_dir();

}  // namespace korvane::testing
