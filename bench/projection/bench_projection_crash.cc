// The projection crash soak: fifty rounds of SIGKILL while projection jobs are in flight,
// each followed by a reopen that must embed every row exactly once with an intact file.
//
//   bench_projection_crash [--rounds N] [--dir DIR]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/crash_round.h"

int main(int argc, char** argv) {
  int rounds = 50;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "korvane-crash-soak";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (arg == "--dir") dir = argv[i + 1];
  }
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  int failures = 0;
  int64_t total = 0;
  for (int round = 0; round < rounds; ++round) {
    int64_t written = 0;
    const std::string path = (dir / ("round" + std::to_string(round) + ".db")).string();
    const std::string error = korvane::crash::run_crash_round(path, round, 20261213, &written);
    total += written;
    if (!error.empty()) {
      ++failures;
      std::printf("round %d: FAILED: %s\n", round, error.c_str());
    }
  }
  std::printf("crash soak: %d rounds, %d failed, %lld rows written before the kills\n", rounds, failures,
              static_cast<long long>(total));
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
