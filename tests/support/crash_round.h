// One round of the projection crash check: a child process writes nodes of an enrolled
// kind while its projection runtime embeds them, and is killed with SIGKILL at a random
// moment; the parent reopens the database, drains, and checks that every row has exactly
// one correct vector, nothing failed and the file is intact. Shared by the test suite
// (a few rounds) and the soak in bench/ (fifty rounds).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "engine/store/connection_setup.h"
#include "engine/engine.h"
#include "engine/projection/vector_bytes.h"
#include "tests/support/fake_embedder.h"

namespace korvane::crash {

// A fake embedder slow enough that jobs are in flight when the kill comes.
class SlowEmbedder : public testing::FakeEmbedder {
 public:
  std::expected<Vector, EmbedderError> embed(std::string_view text) const override {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    return FakeEmbedder::embed(text);
  }
};

inline std::string open_and_enrol(const std::string& path) {
  auto opened = Engine::open_with_choice(path, CustomEmbedderChoice{std::make_shared<SlowEmbedder>()});
  if (!opened) return "open: " + describe_open_error(opened.error());
  opened->engine->close();
  auto conn = open_managed_connection(path);
  if (!conn) return "connect";
  if (!conn->execute_batch("INSERT OR IGNORE INTO _korvane_vector_kinds(kind, profile, created_at) "
                           "VALUES('note', 'default', 0)")) {
    return "enrol";
  }
  return {};
}

[[noreturn]] inline void child_writes_until_killed(const std::string& path, int round) {
  auto opened = Engine::open_with_choice(path, CustomEmbedderChoice{std::make_shared<SlowEmbedder>()});
  if (!opened) _exit(3);
  for (int batch = 0; batch < 60; ++batch) {
    std::vector<PreparedWrite> items;
    for (int i = 0; i < 10; ++i) {
      NodeWrite n;
      n.kind = "note";
      n.body = "round " + std::to_string(round) + " batch " + std::to_string(batch) + " item " + std::to_string(i);
      n.source_id = "crash";
      items.push_back(std::move(n));
    }
    if (!opened->engine->write(items)) _exit(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (true) pause();
}

// Empty on success, otherwise what went wrong.
inline std::string verify_after_reopen(const std::string& path) {
  auto embedder = std::make_shared<testing::FakeEmbedder>();
  auto opened = Engine::open_with_choice(path, CustomEmbedderChoice{embedder});
  if (!opened) return "reopen: " + describe_open_error(opened.error());
  auto engine = opened->engine;
  if (!engine->drain(60000)) return "drain did not finish";
  engine->close();

  auto conn = open_managed_connection(path);
  if (!conn) return "connect";
  auto integrity = conn->query_text("PRAGMA integrity_check");
  if (!integrity || !*integrity || **integrity != "ok") return "integrity_check failed";
  auto q = [&](const char* sql) {
    auto v = conn->query_int64(sql);
    return v && *v ? **v : -1;
  };
  const int64_t nodes = q("SELECT COUNT(*) FROM canonical_nodes WHERE kind = 'note'");
  if (q("SELECT COUNT(*) FROM vector_default") != nodes) return "vector rows differ from nodes";
  if (q("SELECT COUNT(*) FROM _korvane_vector_rows") != nodes) return "sidecar rows differ from nodes";
  if (q("SELECT COUNT(*) FROM _korvane_projection_terminal WHERE state <> 'up_to_date'") != 0) return "failed rows";
  if (q("SELECT COUNT(*) FROM canonical_nodes n LEFT JOIN _korvane_projection_terminal t ON t.write_cursor = "
        "n.write_cursor WHERE t.write_cursor IS NULL") != 0) {
    return "rows without terminal state";
  }
  auto rows = conn->prepare("SELECT n.body, v.embedding FROM canonical_nodes n JOIN vector_default v "
                            "ON v.rowid = n.write_cursor");
  if (!rows) return "select";
  while (true) {
    auto row = rows->step();
    if (!row) return "step";
    if (!*row) break;
    if (rows->column_blob(1) != encode_vector_bytes(*embedder->embed(rows->column_text(0)))) return "wrong vector";
  }
  return {};
}

// Committed nodes in the file at `path`; -1 when it cannot be read.
inline int64_t count_nodes(const std::string& path) {
  auto conn = open_managed_connection(path);
  auto n = conn ? conn->query_int64("SELECT COUNT(*) FROM canonical_nodes") : sql::SqlResult<std::optional<int64_t>>{};
  return n && *n ? **n : -1;
}

// One round on a fresh database at `path`. Reports how many nodes the child committed.
inline std::string run_crash_round(const std::string& path, int round, uint64_t seed, int64_t* nodes_written) {
  if (auto error = open_and_enrol(path); !error.empty()) return error;
  const pid_t pid = fork();
  if (pid < 0) return "fork";
  if (pid == 0) child_writes_until_killed(path, round);
  // The kill comes at a random moment after the child's first commit, however slowly the
  // child starts (a loaded machine, a sanitizer build).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count_nodes(path) < 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::mt19937_64 rng(seed + static_cast<uint64_t>(round));
  std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFSIGNALED(status)) return "child ended before the kill (status " + std::to_string(status) + ")";
  if (nodes_written) *nodes_written = count_nodes(path);
  return verify_after_reopen(path);
}

}  // namespace korvane::crash
