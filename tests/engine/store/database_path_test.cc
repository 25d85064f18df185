/*
 * Tests canonical_database_path, which turns a database path into an absolute path string. It
 * resolves the parent directory, collapses "." and "..", drops a trailing slash and follows links
 * in the last component, and the file itself need not exist. It refuses paths with no file name,
 * an inaccessible parent, a link loop or ":memory:". Each refusal is an OpenIo whose message names
 * the path and the system's reason.
 */
#include "engine/store/database_path.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace korvane {
namespace {

// Folds success and failure into one string so each case is a single comparison; the "ok: " prefix
// keeps a success from ever equalling a refusal message. If the error is not an OpenIo, std::get
// throws and the test fails.
std::string io_message(const OpenResult<std::string>& result) {
  if (result) return "ok: " + *result;
  return std::get<OpenIo>(result.error()).message;
}

TEST(CanonicalDatabasePath, ResolvesTheParentAndFollowsALinkInTheLastComponent) {
  testing::TempDir dir;
  // Expected paths are built from the canonical temp directory, because dir.path() may itself lie
  // under a link.
  std::filesystem::path real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(real / "data");
  std::filesystem::create_directory_symlink(real / "data", real / "link");
  std::filesystem::create_symlink(real / "data" / "target.db", real / "data" / "alias.db");
  // relative.db points to ../link/alias.db, resolved from data, so it passes through the directory
  // link back into data and on through alias.db to target.db.
  std::filesystem::create_symlink("../link/alias.db", real / "data" / "relative.db");  // a chain, through a dir link

  // mem.db is never created, so these cases show that only the parent has to exist.
  const std::pair<std::string, std::string> cases[] = {
      {(real / "data" / "mem.db").string(), (real / "data" / "mem.db").string()},
      {(real / "link" / "mem.db").string(), (real / "data" / "mem.db").string()},
      {(real / "data" / ".." / "data" / "mem.db").string(), (real / "data" / "mem.db").string()},
      {(real / "data" / "mem.db").string() + "/", (real / "data" / "mem.db").string()},
      {(real / "data" / "alias.db").string(), (real / "data" / "target.db").string()},  // target need not exist
      {(real / "data" / "relative.db").string(), (real / "data" / "target.db").string()},
      {(real / "data" / "." / "mem.db").string(), (real / "data" / "mem.db").string()},
  };
  for (const auto& [input, expected] : cases) {
    auto result = canonical_database_path(input);
    ASSERT_TRUE(result.has_value()) << input;
    EXPECT_EQ(*result, expected) << input;
  }
}

TEST(CanonicalDatabasePath, BareFileNameResolvesInTheCurrentDirectory) {
  testing::TempDir dir;
  // The working directory is restored before any assertion, because a failing ASSERT returns early
  // and would leave later tests running inside the removed temp directory.
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto result = canonical_database_path("mem.db");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::filesystem::canonical(dir.path()) / "mem.db").string());
}

TEST(CanonicalDatabasePath, RefusalsNameThePathAndTheReason) {
  testing::TempDir dir;
  // loop.db links to itself, so opening it fails with a link-loop error. The message names the
  // canonical parent joined with the link name.
  std::filesystem::create_symlink("loop.db", dir.path() / "loop.db");
  std::filesystem::create_symlink("missing/mem.db", dir.path() / "dangling.db");
  const std::string missing = "database parent directory is not accessible: \"" + dir.file("missing") +
                              "\": No such file or directory";
  const std::string real = std::filesystem::canonical(dir.path()).string();
  // "missing/.." and "sub/.." are refused rather than collapsed, because the named parent is
  // checked before ".." applies. "..", "/", "" and dir/.. have no file name at all.
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("missing/mem.db"), missing},
      {dir.file("missing/..") , missing},
      {dir.file("sub/.."),
       "database parent directory is not accessible: \"" + dir.file("sub") + "\": No such file or directory"},
      {"..", "database path has no file name"},
      {"/", "database path has no file name"},
      {"", "database path has no file name"},
      {dir.path().string() + "/..", "database path has no file name"},
      {dir.file("loop.db"), "could not open database: \"" + real + "/loop.db\": Too many levels of symbolic links"},
      {dir.file("dangling.db"),
       "database parent directory is not accessible: \"" + real + "/missing\": No such file or directory"},
      {":memory:", "\":memory:\" names an in-memory database, but the engine is file-backed: give a file path"},
  };
  for (const auto& [input, message] : cases) EXPECT_EQ(io_message(canonical_database_path(input)), message) << input;
}

}  // namespace
}  // namespace korvane
