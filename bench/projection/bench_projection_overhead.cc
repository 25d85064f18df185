// Overhead of the projection runtime on real weights: N nodes of an enrolled kind are
// written and drained through an engine whose embedder is all-MiniLM-L6-v2 on the
// platform encoder, against the bare encoder embedding the same texts one call at a
// time with the same compute threads (what the runtime's single path does), measured in
// the same run, slice by slice in alternation. Prints tokens/s of both and their ratio.
//
//   bench_projection_overhead [--count N] [--slice N] [--threads N] [--model DIR] [--corpus FILE]
//
// Texts are the titles of the corpus (scifact), cycled with a numeric suffix until N.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/store/connection_setup.h"
#include "engine/engine.h"
#include "tests/support/minilm_embedder.h"

namespace {

namespace fs = std::filesystem;
using korvane::testing::MiniLmEmbedder;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::string> load_texts(const fs::path& corpus, size_t count) {
  std::vector<std::string> titles;
  std::ifstream in(corpus);
  for (std::string line; std::getline(in, line);) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_object() && doc.contains("title") && doc["title"].is_string()) titles.push_back(doc["title"]);
  }
  std::vector<std::string> texts;
  for (size_t i = 0; i < count && !titles.empty(); ++i) {
    texts.push_back(titles[i % titles.size()] + " (" + std::to_string(i) + ")");
  }
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 20000, threads = 2, slice_size = 1000;
  fs::path model = "/work/shared/models/all-MiniLM-L6-v2";
  fs::path corpus = "/work/shared/data/scifact/corpus.jsonl";
  if (const char* shared = std::getenv("KORVANE_SHARED_DIR")) {
    model = fs::path(shared) / "models" / "all-MiniLM-L6-v2";
    corpus = fs::path(shared) / "data" / "scifact" / "corpus.jsonl";
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--count") count = std::strtoull(argv[i + 1], nullptr, 10);
    if (arg == "--threads") threads = std::strtoull(argv[i + 1], nullptr, 10);
    if (arg == "--slice") slice_size = std::max<size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
    if (arg == "--model") model = argv[i + 1];
    if (arg == "--corpus") corpus = argv[i + 1];
  }
  auto embedder = MiniLmEmbedder::load(model, threads);
  if (!embedder) {
    std::fprintf(stderr, "cannot load the model at %s\n", model.c_str());
    return 1;
  }
  const std::vector<std::string> texts = load_texts(corpus, count);
  if (texts.size() != count) {
    std::fprintf(stderr, "cannot read texts from %s\n", corpus.c_str());
    return 1;
  }
  uint64_t tokens = 0;
  for (const std::string& t : texts) tokens += embedder->token_count(t);

  // The engine writes in batches of 100 and drains. The two are measured in alternation,
  // one slice of the texts at a time (the bare encoder on a slice, then the engine on the
  // same slice), so that both see the same load of a shared machine.
  const fs::path dir = fs::temp_directory_path() / "korvane-projection-overhead";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "bench.db").string();
  {
    auto first = korvane::Engine::open_with_choice(path, korvane::CustomEmbedderChoice{embedder});
    if (!first) return 1;
    first->engine->close();
    auto conn = korvane::open_managed_connection(path);
    if (!conn || !conn->execute_batch("INSERT INTO _korvane_vector_kinds(kind, profile, created_at) "
                                      "VALUES('note', 'default', 0)")) {
      return 1;
    }
  }
  auto opened = korvane::Engine::open_with_choice(path, korvane::CustomEmbedderChoice{embedder});
  if (!opened) return 1;
  auto engine = opened->engine;
  double bare_s = 0, engine_s = 0;
  for (size_t slice = 0; slice < texts.size(); slice += slice_size) {
    const size_t end = std::min(texts.size(), slice + slice_size);
    // Baseline: the bare encoder, one text per call, as the runtime calls it.
    auto start = std::chrono::steady_clock::now();
    for (size_t i = slice; i < end; ++i) {
      if (!embedder->embed(texts[i])) return 1;
    }
    bare_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    for (size_t i = slice; i < end; i += 100) {
      std::vector<korvane::PreparedWrite> items;
      for (size_t j = i; j < std::min(end, i + 100); ++j) {
        korvane::NodeWrite n;
        n.kind = "note";
        n.body = texts[j];
        n.source_id = "bench";
        items.push_back(std::move(n));
      }
      if (!engine->write(items)) return 1;
    }
    if (!engine->drain(3'600'000)) return 1;
    engine_s += seconds_since(start);
  }
  engine->close();
  auto conn = korvane::open_managed_connection(path);
  auto stored = conn ? conn->query_int64("SELECT COUNT(*) FROM vector_default") : std::unexpected(korvane::sql::SqliteError{});
  fs::remove_all(dir);

  const double bare_rate = static_cast<double>(tokens) / bare_s;
  const double engine_rate = static_cast<double>(tokens) / engine_s;
  std::printf("texts %zu, tokens %llu, compute threads %zu, vectors stored %lld\n", count,
              static_cast<unsigned long long>(tokens), threads,
              static_cast<long long>(stored && *stored ? **stored : -1));
  std::printf("bare encoder:        %9.0f tokens/s (%.1f s)\n", bare_rate, bare_s);
  std::printf("write + drain:       %9.0f tokens/s (%.1f s)\n", engine_rate, engine_s);
  std::printf("ratio engine / bare: %.3f\n", engine_rate / bare_rate);
  return 0;
}
