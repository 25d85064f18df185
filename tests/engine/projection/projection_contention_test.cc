// Derived data is never given up for a busy database: while another process holds the
// write lock the projection runtime keeps retrying its commit, and rows it had to set
// aside never keep newer rows from being embedded.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/store/connection_setup.h"
#include "support/projection_fixture.h"
#include "support/test_embedders.h"

namespace korvane::testing {
namespace {

// A child process, forked before this process opens anything, that takes the database's
// write lock when told and keeps it until told to let go.
class LockHolder {
 public:
  explicit LockHolder(std::string path) {
    if (::pipe(to_child_) != 0 || ::pipe(from_child_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) run_child(path);
    ::close(to_child_[0]);
    ::close(from_child_[1]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    ::close(to_child_[1]);  // the child lets go and ends when the pipe closes
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }
  // True once the child holds the lock.
  bool lock() {
    char ack = 0;
    return tell('L') && ::read(from_child_[0], &ack, 1) == 1 && ack == 'K';
  }
  void unlock() { tell('U'); }

 private:
  bool tell(char c) { return ::write(to_child_[1], &c, 1) == 1; }

  [[noreturn]] void run_child(const std::string& path) {
    ::close(to_child_[1]);
    ::close(from_child_[0]);
    char c = 0;
    if (::read(to_child_[0], &c, 1) != 1) _exit(0);
    auto conn = open_managed_connection(path);
    if (!conn || !conn->execute_batch("BEGIN IMMEDIATE")) _exit(3);
    const char ack = 'K';
    if (::write(from_child_[1], &ack, 1) != 1) _exit(4);
    (void)::read(to_child_[0], &c, 1);  // 'U', or the parent went away
    (void)conn->execute_batch("ROLLBACK");
    _exit(0);
  }

  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST_F(ProjectionTest, AWriteLockHeldElsewhereDelaysVectorsButNeverLosesThem) {
  LockHolder holder(db());
  ASSERT_TRUE(holder.started());
  auto embedder = std::make_shared<HangingEmbedder>();
  open(embedder);
  enrol("note");
  ASSERT_TRUE(write_nodes("note", 8).has_value());  // one batch: every attempt holds all of them
  ASSERT_TRUE(eventually([&] { return embedder->entered.load() > 0; }));
  ASSERT_TRUE(holder.lock());
  embedder->release();
  // Longer than three commit attempts that each wait out the busy time-out of 5 s.
  std::this_thread::sleep_for(std::chrono::seconds(17));
  holder.unlock();

  ASSERT_TRUE(engine->drain(60'000).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_terminal WHERE state = 'up_to_date'"), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default"), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'projection_failures'"), 0);
}

TEST_F(ProjectionTest, RowsSetAsideNeverStarveNewerRows) {
  open(std::make_shared<FakeEmbedder>());
  enrol("note");
  {
    auto shared = engine->projection().shared();
    std::lock_guard lock(shared->commit_failures_mutex);
    for (int64_t cursor = 1; cursor <= 300; ++cursor) shared->abandoned.insert(cursor);
  }
  auto set_aside = write_nodes("note", 300, "set aside ");
  ASSERT_TRUE(set_aside.has_value());
  ASSERT_EQ(set_aside->cursor, 300u);
  ASSERT_TRUE(write_nodes("note", 5, "newer ").has_value());
  EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM vector_default WHERE rowid > 300") == 5; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default WHERE rowid <= 300"), 0);
}

}  // namespace
}  // namespace korvane::testing
