// Files of notes for the benchmarks (note_corpus.h), written through the engine in
// batches of 1,000, kept in a work folder and reused by later runs: a file is complete
// once "<file>.complete" beside it holds its ingest time.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_engine.h"
#include "note_corpus.h"

namespace korvane::bench {

inline constexpr size_t kNoteBatch = 1000;

// Writes the corpus's next `count` notes.
inline void write_notes(Engine& engine, NoteCorpus& corpus, size_t count) {
  std::vector<PreparedWrite> batch;
  for (size_t i = 0; i < count; ++i) {
    batch.push_back(corpus.next_write());
    if (batch.size() == kNoteBatch || i + 1 == count) {
      if (auto written = engine.write(batch); !written) {
        std::fprintf(stderr, "write failed: %s\n", written.error().text().c_str());
        std::exit(1);
      }
      batch.clear();
    }
  }
}

struct NoteFile {
  std::string path;
  size_t notes = 0;
  double ingest_seconds = 0;  // as measured when it was written
};

// The file of the corpus's first `notes` notes in `dir`, written now unless a complete one
// is there.
inline NoteFile note_file(const std::filesystem::path& dir, size_t notes) {
  std::filesystem::create_directories(dir);
  NoteFile file;
  file.notes = notes;
  file.path = (dir / ("notes-" + std::to_string(notes) + ".db")).string();
  const std::string marker = file.path + ".complete";
  if (std::ifstream in(marker); in >> file.ingest_seconds) return file;
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(file.path + suffix);
  NoteCorpus corpus;
  const auto started = std::chrono::steady_clock::now();
  {
    auto engine = open_engine(file.path);
    write_notes(*engine, corpus, notes);
    (void)engine->close();
  }
  file.ingest_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::ofstream(marker) << file.ingest_seconds << "\n";
  std::printf("wrote %zu notes in %.1f s (%.0f notes/s): %s\n", notes, file.ingest_seconds,
              static_cast<double>(notes) / file.ingest_seconds, file.path.c_str());
  return file;
}

}  // namespace korvane::bench
