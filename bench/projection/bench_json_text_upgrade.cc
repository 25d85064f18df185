// The cost of the upgrade that indexes again the text of the JSON bodies that hold an
// escape, on a file of N notes that the build before wrote (schema version 28), with and
// without an earlier erasure: that erasure left the full-text tables in secure-delete
// mode. Every note's body holds an escape (a line break, a letter beyond ASCII), and every
// fourth note has an edge with an escaped body; the erased source is 1% of the notes,
// written between two halves of the kept ones. Each file is built once, then copied and
// opened without an embedder `runs` times; printed are the medians of the step's own time
// (from the open's report) and of the whole open, the size of the log the open leaves,
// the ratio erased / not erased at each size, and the growth of the step's time from one
// size to the next against the growth of the notes. Then, once per file, an open killed
// halfway through the step and the open after it: its time, and the size of the log the
// killed open left.
//
//   bench_json_text_upgrade [--counts 10000,100000] [--runs 3]
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "bench_engine.h"
#include "bench_stats.h"
#include "engine/store/connection_setup.h"
#include "search/bench_support.h"
#include "support/older_build_file.h"

using namespace korvane;
using bench::die;
using Clock = std::chrono::steady_clock;

namespace {

namespace fs = std::filesystem;

std::string note_body(size_t i) {
  static const char* const kWords[] = {"ledger", "harbour", "quartz", "meadow", "signal", "copper",
                                       "lantern", "orbit", "thistle", "canyon", "ember", "violet",
                                       "granite", "willow", "cobalt", "saffron"};
  std::string text;
  for (size_t w = 0; w < 24; ++w) {
    text.append(kWords[(i * 7 + w * 3) % 16]).append(w == 11 ? "\\n" : " ");
  }
  return R"({"title":"note )" + std::to_string(i) + R"( by M\u00fcller","text":")" + text + R"("})";
}

std::vector<PreparedWrite> notes(const std::string& source, size_t from, size_t to) {
  std::vector<PreparedWrite> items;
  for (size_t i = from; i < to; ++i) {
    const std::string id = source + std::to_string(i);
    NodeWrite n;
    n.kind = "note";
    n.body = note_body(i);
    n.source_id = source;
    n.logical_id = id;
    items.push_back(std::move(n));
    if (i % 4 == 0) {
      EdgeWrite e;
      e.kind = "cites";
      e.from = id;
      e.to = source + std::to_string(from);
      e.body = R"({"fact":"cites\tnote )" + std::to_string(i) + R"("})";
      e.source_id = source;
      items.push_back(std::move(e));
    }
  }
  return items;
}

void write_in_batches(Engine& engine, const std::string& source, size_t from, size_t to) {
  constexpr size_t kBatch = 1000;
  for (size_t start = from; start < to; start += kBatch) {
    if (!engine.write(notes(source, start, std::min(to, start + kBatch)))) die("write failed");
  }
}

// The file as the build before left it: `count` kept notes in two halves, and, when
// `erase`, a source of 1% of them written with the first half and erased before the second.
void build_file(const std::string& path, size_t count, bool erase) {
  {
    auto engine = bench::open_engine(path);
    write_in_batches(*engine, "keep", 0, count / 2);
    if (erase) {
      write_in_batches(*engine, "gone", count, count + std::max<size_t>(1, count / 100));
      if (!engine->erase_source("gone")) die("erase failed");
    }
    write_in_batches(*engine, "later", count / 2, count);
    if (!engine->close()) die("close failed");
  }
  auto conn = open_managed_connection(path);
  if (!conn) die("connection failed");
  if (!conn->execute_batch("PRAGMA secure_delete = ON") ||
      !conn->execute_batch(testing::kJsonTextAsTheBuildBeforeLeftIt)) {
    die("could not make the file of the build before");
  }
}

struct Upgrade {
  double step_ms = 0;
  double open_ms = 0;
  double log_mb = 0;
};

void fresh_copy(const std::string& base, const std::string& copy) {
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) fs::remove(copy + suffix);
  fs::copy_file(base, copy);
}

// Opens the copy (fresh when `fresh`) and times the open; the step must run in it.
Upgrade time_upgrade(const std::string& base, const std::string& copy, bool fresh = true) {
  if (fresh) fresh_copy(base, copy);
  const auto start = Clock::now();
  auto opened = Engine::open_with_choice(copy, NoEmbedderChoice{});
  const double open_ms = bench::ms_since(start);
  if (!opened) die("open failed: " + describe_open_error(opened.error()));
  const auto& report = *opened->report;
  if (report.schema_version_before != 28 || report.migration_steps.size() != 1) die("not an upgrade from 28");
  Upgrade up{static_cast<double>(report.migration_steps.front().duration_ms), open_ms, 0};
  std::error_code ec;
  up.log_mb = static_cast<double>(fs::file_size(copy + "-wal", ec)) / 1e6;
  if (!opened->engine->close()) die("close failed");
  return up;
}

// A fresh copy opened by a child process that is killed when half of `step_ms` has gone
// by (the step takes most of the open), then opened again here: the time of that open.
Upgrade reopen_after_kill(const std::string& base, const std::string& copy, double step_ms) {
  fresh_copy(base, copy);
  const pid_t child = fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    auto opened = Engine::open_with_choice(copy, NoEmbedderChoice{});
    _exit(opened ? 0 : 1);
  }
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(step_ms / 2));
  kill(child, SIGKILL);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSIGNALED(status)) die("the child was not killed in its open");
  std::error_code ec;
  const double log_mb_at_kill = static_cast<double>(fs::file_size(copy + "-wal", ec)) / 1e6;
  Upgrade again = time_upgrade(base, copy, false);
  again.log_mb = log_mb_at_kill;
  return again;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> counts = {10000, 100000};
  size_t runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--counts") counts = bench::parse_list(argv[i + 1]);
    if (arg == "--runs") runs = std::max<size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
  }
  const fs::path dir = fs::temp_directory_path() / ("korvane-json-text-upgrade-" + std::to_string(getpid()));
  std::printf("load averages %s\n", bench::load_averages().c_str());
  std::printf("%9s %7s %10s %10s %8s %11s %7s %7s %15s %12s\n", "notes", "erased", "step ms", "open ms", "log MB",
              "erased/not", "growth", "notes", "reopen after", "log MB at");
  std::printf("%9s %7s %10s %10s %8s %11s %7s %7s %15s %12s\n", "", "", "", "", "", "", "", "growth",
              "a kill, ms", "the kill");
  double previous_step[2] = {0, 0};
  size_t previous_count = 0;
  for (size_t count : counts) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    double step[2] = {0, 0};
    for (int erase = 0; erase < 2; ++erase) {
      const std::string base = (dir / (erase ? "erased.db" : "plain.db")).string();
      build_file(base, count, erase == 1);
      std::vector<double> steps, opens, logs;
      for (size_t r = 0; r < runs; ++r) {
        const Upgrade up = time_upgrade(base, (dir / "copy.db").string());
        steps.push_back(up.step_ms);
        opens.push_back(up.open_ms);
        logs.push_back(up.log_mb);
      }
      step[erase] = bench::median(steps);
      char ratio[32] = "", growth[32] = "", notes_growth[32] = "";
      if (erase == 1 && step[0] > 0) std::snprintf(ratio, sizeof ratio, "%.2f", step[1] / step[0]);
      if (previous_count > 0 && previous_step[erase] > 0) {
        std::snprintf(growth, sizeof growth, "%.1f", step[erase] / previous_step[erase]);
        std::snprintf(notes_growth, sizeof notes_growth, "%.1f",
                      static_cast<double>(count) / static_cast<double>(previous_count));
      }
      const Upgrade killed = reopen_after_kill(base, (dir / "copy.db").string(), step[erase]);
      std::printf("%9zu %7s %10.0f %10.0f %8.1f %11s %7s %7s %15.0f %12.1f\n", count, erase ? "yes" : "no",
                  step[erase], bench::median(opens), bench::median(logs), ratio, growth, notes_growth, killed.open_ms,
                  killed.log_mb);
      std::fflush(stdout);
    }
    previous_step[0] = step[0];
    previous_step[1] = step[1];
    previous_count = count;
  }
  fs::remove_all(dir);
  std::printf("load averages %s\n", bench::load_averages().c_str());
  return 0;
}
