// Shared helpers of the C++ tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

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

// The needles (each 8 bytes or longer) that occur in the file at `path`; none when it is
// missing. One pass over the file, however many needles.
std::set<std::string> needles_in_file(const std::string& path, const std::vector<std::string>& needles);

// The seeds of a seeded test: `count` from `first`, or what the environment variable
// `name` says as "first:count" (a run by hand of many more).
std::vector<uint64_t> seeds_from_env(const char* name, uint64_t first, uint64_t count);

// The shared test data folder (../shared next to the checkout) or empty when absent.
std::filesystem::path shared_data_dir();

// A vector as the JSON array the vector table's vec_f32 reads (each float to 9 digits).
std::string float_array_json(const std::vector<float>& values);

}  // namespace korvane::testing
