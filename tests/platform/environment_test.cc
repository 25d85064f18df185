// A copy of the environment: lookups as getenv makes them, UTF-8 values, changed copies.
#include "platform/process/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace korvane::process {
namespace {

TEST(Environment, LooksUpAsGetenvDoes) {
  const Environment env({"A=1", "B=", "A=2", "NOEQUALS", "C=x=y", "BAD=\xff"});
  EXPECT_EQ(env.get("A"), "1");  // the first entry of a name
  EXPECT_EQ(env.get("B"), "");
  EXPECT_EQ(env.get("C"), "x=y");
  EXPECT_EQ(env.get("NOEQUALS"), std::nullopt);
  EXPECT_EQ(env.get("D"), std::nullopt);
  EXPECT_EQ(env.get(""), std::nullopt);
  EXPECT_EQ(env.get("C=x"), std::nullopt);
  EXPECT_EQ(env.get("BAD"), "\xff");
  EXPECT_EQ(env.text("BAD"), std::nullopt);  // not UTF-8: absent for settings
  EXPECT_EQ(env.text("C"), std::optional<std::string>("x=y"));
}

TEST(Environment, ChangedCopiesLeaveTheOriginal) {
  const Environment env({"A=1", "B=2", "A=3"});
  const Environment set = env.with("A", "9");
  EXPECT_EQ(set.entries(), (std::vector<std::string>{"B=2", "A=9"}));
  EXPECT_EQ(env.with("B", std::nullopt).entries(), (std::vector<std::string>{"A=1", "A=3"}));
  EXPECT_EQ(env.get("A"), "1");
}

TEST(Environment, CaptureCopiesTheProcessEnvironmentAtThatMoment) {
  ::setenv("KORVANE_ENVIRONMENT_TEST", "before", 1);
  const Environment before = Environment::capture();
  ::setenv("KORVANE_ENVIRONMENT_TEST", "after", 1);
  EXPECT_EQ(before.get("KORVANE_ENVIRONMENT_TEST"), "before");
  EXPECT_EQ(Environment::capture().get("KORVANE_ENVIRONMENT_TEST"), "after");
  ::unsetenv("KORVANE_ENVIRONMENT_TEST");
  EXPECT_EQ(Environment::capture().get("KORVANE_ENVIRONMENT_TEST"), std::nullopt);
}

}  // namespace
}  // namespace korvane::process
