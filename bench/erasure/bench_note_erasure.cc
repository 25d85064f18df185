// Ingest, supersession and erasure of an agent's memory of many notes (note_corpus.h),
// in two files written side by side in one run, batch for batch in turn:
//  - "new": a file this version creates, whose full-text tables are in secure-delete mode
//    from the start, so its first erasure costs what it erases;
//  - "switched at first erasure": the same file with the tables' secure-delete mode off,
//    as the versions before this one made them, so that its first erasure switches them
//    (rebuilding each index).
// Prints, for each file: the notes written per second, the supersession of 5% of the
// notes (new versions of existing logical ids) per second, the first erasure of a
// 20-note source, the median of further such erasures, a purge of one deleted note, and
// the file's size; then the ratios new / switched.
// Run: build/bin/bench_note_erasure [sizes, e.g. 100000,1000000] [work dir] [erasures] [profile: erasures
//      of a copy of the search benchmarks' note file alone, for a profiler]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_stats.h"
#include "engine/store/connection_setup.h"
#include "note_store.h"
#include "search/bench_support.h"
#include "schema/fulltext_tables.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

using bench::die;

namespace {

void remove_database(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(path + suffix);
}

// A new file with the full-text tables as the versions before this one made them.
void switch_tables_off(const std::string& path) {
  auto conn = open_managed_connection(path);
  if (!conn) die("bench connection failed");
  for (const schema::FulltextTable& table : schema::fulltext_tables()) {
    if (!conn->execute(table.switch_off)) die("could not switch secure-delete off");
  }
  if (!conn->execute("DELETE FROM _korvane_open_state WHERE key = ?1", schema::kFulltextKeysSoundKey)) {
    die("could not forget the sound keys");
  }
}

struct File {
  File(const char* name_, std::string path_) : name(name_), path(std::move(path_)) {}
  const char* name;
  std::string path;
  std::shared_ptr<Engine> engine;
  bench::NoteCorpus corpus;
  double ingest_ms = 0;
  double supersede_ms = 0;
  double first_erasure_ms = 0;
  std::vector<double> erasure_ms;
  double purge_ms = 0;
};

double timed(const std::function<void()>& run) {
  const auto t0 = Clock::now();
  run();
  return bench::ms_since(t0);
}

void erase(Engine& engine, const std::string& source) {
  auto report = engine.erase_source(source);
  if (!report) die("erase_source failed: " + report.error().text());
  if (report->nodes_excised == 0) die("erased nothing of " + source);
}

void run_size(const std::filesystem::path& dir, size_t notes, size_t erasures) {
  File files[2] = {{"new", (dir / ("erasure-new-" + std::to_string(notes) + ".db")).string()},
                   {"switched at first erasure", (dir / ("erasure-old-" + std::to_string(notes) + ".db")).string()}};
  for (File& file : files) {
    remove_database(file.path);
    file.engine = bench::open_engine(file.path);
  }
  (void)files[1].engine->close();
  switch_tables_off(files[1].path);
  files[1].engine = bench::open_engine(files[1].path);

  for (size_t at = 0; at < notes; at += bench::kNoteBatch) {
    const size_t count = std::min(bench::kNoteBatch, notes - at);
    for (File& file : files) file.ingest_ms += timed([&] { bench::write_notes(*file.engine, file.corpus, count); });
  }
  // New versions of 5% of the notes, spread over the file, each with the text of a note
  // of its own: the same in both files.
  const size_t superseded = notes / 20;
  for (size_t at = 0; at < superseded; at += bench::kNoteBatch) {
    std::vector<PreparedWrite> batch;
    for (size_t i = at; i < std::min(superseded, at + bench::kNoteBatch); ++i) {
      NodeWrite node;
      node.kind = "note";
      node.logical_id = "note-" + std::to_string(i * 20 + 7);
      node.source_id = "revisions";
      node.body = bench::note_body("revised note " + std::to_string(i) + " about the same finding");
      batch.push_back(std::move(node));
    }
    for (File& file : files) {
      file.supersede_ms += timed([&] {
        if (!file.engine->write(batch)) die("supersession failed");
      });
    }
  }
  std::mt19937 rng(static_cast<unsigned>(notes));
  const size_t sources = notes / bench::kNotesPerSource;
  std::vector<std::string> erased;
  for (size_t i = 0; i <= erasures; ++i) erased.push_back(bench::NoteCorpus::source_of((rng() % sources) * 20));
  std::sort(erased.begin(), erased.end());
  erased.erase(std::unique(erased.begin(), erased.end()), erased.end());
  for (File& file : files) file.first_erasure_ms = timed([&] { erase(*file.engine, erased[0]); });
  for (size_t i = 1; i < erased.size(); ++i) {
    for (File& file : files) file.erasure_ms.push_back(timed([&] { erase(*file.engine, erased[i]); }));
  }
  const std::string purged = "note-" + std::to_string(notes / 2 + 3);
  for (File& file : files) {
    if (!file.engine->transition(purged, LifecycleState::Deleted, std::nullopt)) die("transition failed");
    file.purge_ms = timed([&] {
      if (!file.engine->purge(purged)) die("purge failed");
    });
  }
  std::printf("\n%zu notes, load average %s\n", notes, bench::load_averages().c_str());
  std::printf("%-27s %12s %14s %15s %16s %10s %9s\n", "file", "ingest", "supersession", "first erasure",
              "erasure (median)", "purge", "size");
  for (File& file : files) {
    (void)file.engine->close();
    std::printf("%-27s %7.0f n/s %9.0f n/s %12.1f ms %13.1f ms %7.1f ms %6.0f MB\n", file.name,
                static_cast<double>(notes) / file.ingest_ms * 1e3, static_cast<double>(superseded) / file.supersede_ms * 1e3,
                file.first_erasure_ms, bench::median(file.erasure_ms), file.purge_ms,
                static_cast<double>(std::filesystem::file_size(file.path)) / 1e6);
  }
  std::printf("new / switched: ingest time %.3fx, supersession time %.3fx, first erasure %.4fx, erasure %.2fx\n",
              files[0].ingest_ms / files[1].ingest_ms, files[0].supersede_ms / files[1].supersede_ms,
              files[0].first_erasure_ms / files[1].first_erasure_ms,
              bench::median(files[0].erasure_ms) / bench::median(files[1].erasure_ms));
  if (std::getenv("KORVANE_BENCH_KEEP") == nullptr) {
    for (File& file : files) remove_database(file.path);
  }
}

}  // namespace

// Erases `count` sources of a copy of the note file of `notes` notes, timing each: for a
// profiler.
void profile_erasures(const std::filesystem::path& dir, size_t notes, size_t count) {
  const bench::NoteFile source = bench::note_file(dir, notes);
  const std::string path = (dir / "erasure-profile.db").string();
  remove_database(path);
  std::filesystem::copy_file(source.path, path);
  auto engine = bench::open_engine(path);
  std::vector<double> ms;
  for (size_t i = 0; i < count; ++i) {
    ms.push_back(timed([&] { erase(*engine, bench::NoteCorpus::source_of((i * 7919) % notes)); }));
  }
  std::printf("%zu erasures of 20 notes: median %.1f ms (first %.1f ms)\n", count, bench::median(ms), ms.front());
  (void)engine->close();
  remove_database(path);
}

int main(int argc, char** argv) {
  if (argc > 4 && std::string(argv[4]) == "profile") {
    profile_erasures(argc > 2 ? argv[2] : "/tmp/korvane-notes", bench::parse_list(argv[1]).front(),
                     std::strtoul(argv[3], nullptr, 10));
    return 0;
  }
  const std::vector<size_t> sizes = bench::parse_list(argc > 1 ? argv[1] : "100000");
  const std::filesystem::path dir = argc > 2 ? argv[2] : "/tmp/korvane-notes";
  const size_t erasures = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10;
  std::filesystem::create_directories(dir);
  std::printf("ingest and erasure of notes, load average %s at start\n", bench::load_averages().c_str());
  for (size_t notes : sizes) run_size(dir, notes, erasures);
  return 0;
}
