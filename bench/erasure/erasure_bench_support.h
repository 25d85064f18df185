// What the erasure benchmarks share: stop on a failed step, open an engine without an
// embedder, write many items, build an edge, remove a database with its side files, the
// sentences of the SciFact papers as short notes, the engine's sizes of an erasure.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/erasure/fulltext_erasure.h"
#include "scifact_corpus.h"

namespace korvane::bench {

[[noreturn]] inline void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

inline std::shared_ptr<Engine> open_engine(const std::string& path) {
  auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
  if (!opened) die("open failed");
  return opened->engine;
}

// Writes the items in batches of `batch`.
inline void write_in_batches(Engine& engine, const std::vector<PreparedWrite>& items, size_t batch = 1000) {
  for (size_t at = 0; at < items.size(); at += batch) {
    std::vector<PreparedWrite> part(items.begin() + static_cast<std::ptrdiff_t>(at),
                                    items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + batch)));
    if (!engine.write(part)) die("write failed");
  }
}

// An edge of kind "mentions".
inline EdgeWrite mention(std::string from, std::string to, std::optional<std::string> logical_id, std::string source,
                         std::optional<std::string> body = std::nullopt) {
  EdgeWrite edge;
  edge.kind = "mentions";
  edge.from = std::move(from);
  edge.to = std::move(to);
  edge.logical_id = std::move(logical_id);
  edge.source_id = std::move(source);
  edge.body = std::move(body);
  return edge;
}

// The database at `path` with its log, shared-memory and lock files.
inline void remove_database(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(path.string() + suffix);
}

// The sentences of the SciFact papers (longer than 20 bytes), one per note.
inline std::vector<std::string> scifact_sentences() {
  std::vector<std::string> sentences;
  for (const std::string& text : read_scifact_texts("corpus.jsonl")) {
    size_t from = 0;
    while (from < text.size()) {
      size_t end = text.find(". ", from);
      end = end == std::string::npos ? text.size() : end + 1;
      if (end - from > 20) sentences.push_back(text.substr(from, end - from));
      from = end + 1;
    }
  }
  return sentences;
}

// What an erasure of the nodes of `source` would take from each full-text table (an
// empty source: what the tables hold).
inline std::vector<FulltextErasureSize> fulltext_sizes_of_source(sql::Connection& conn, const std::string& source) {
  std::vector<int64_t> cursors;
  auto stmt = conn.prepare("SELECT write_cursor FROM canonical_nodes WHERE source_id = ?1");
  if (!stmt || !stmt->bind_text(1, source)) die("query failed");
  while (true) {
    auto row = stmt->step();
    if (!row) die("query failed");
    if (!*row) break;
    cursors.push_back(stmt->column_int64(0));
  }
  auto sizes = fulltext_erasure_sizes(conn, cursors);
  if (!sizes) die("sizes failed");
  return *sizes;
}

}  // namespace korvane::bench
