// SIGKILL while projection jobs are in flight: after reopening every row is embedded
// exactly once, nothing is lost and the file is intact. A few rounds here; the fifty-round
// soak is bench/projection/bench_projection_crash.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tests/support/crash_round.h"

namespace korvane::testing {
namespace {

TEST(ProjectionCrash, KilledWhileEmbeddingThenReopenedEmbedsEveryRowOnce) {
  TempDir dir;
  for (int round = 0; round < 3; ++round) {
    int64_t written = 0;
    const std::string path = dir.file("crash" + std::to_string(round) + ".db");
    EXPECT_EQ(crash::run_crash_round(path, round, 1234, &written), "") << "round " << round;
    EXPECT_GT(written, 0) << "round " << round;
  }
}

}  // namespace
}  // namespace korvane::testing
