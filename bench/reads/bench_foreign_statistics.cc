// What planner statistics that another program wrote about the engine's tables cost the
// engine's calls. A file of N notes (note_corpus.h, default 60,000) and a copy of it whose
// sqlite_stat1 says that every index of the engine's tables is useless (each of its keys
// holds every row, as "ANALYZE" of a file whose rows all share one value would say) are
// opened side by side; each round runs every call once on each, in turn, and each call's
// median is printed for both files with their ratio (crafted / unchanged):
//  - an open and a close;
//  - search_text_only and search (no embedder) of three SciFact claims, limit 10;
//  - read_get of one note, and read_list of ten notes of the kind "note";
//  - erase_source of one source of 20 notes (another source each round, the same on both).
// The copy's statistics stay in the file all through.
//
// Run: build/bin/bench_foreign_statistics [notes, e.g. 60000] [rounds] [work dir]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "engine/store/connection_setup.h"
#include "note_store.h"
#include "search/bench_support.h"

using namespace korvane;
using bench::die;

namespace {

template <class T>
void check(const Result<T>& result, const char* what) {
  if (!result) die(std::string(what) + " failed: " + result.error().text());
}

// Every index of the file's tables said to be useless: each key holds all `rows` rows.
void write_useless_statistics(const std::string& path, size_t rows) {
  auto conn = open_managed_connection(path);
  if (!conn) die("could not open " + path);
  auto indexes = conn->query_texts(
      "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  if (!indexes) die("could not read the indexes");
  if (!conn->execute_batch("ANALYZE sqlite_schema; DELETE FROM sqlite_stat1;")) die("could not make sqlite_stat1");
  for (const std::string& index : *indexes) {
    auto columns = conn->query_int64("SELECT COUNT(*) FROM pragma_index_info(?1)", index);
    if (!columns || !*columns) die("could not read the columns of " + index);
    std::string stat = std::to_string(rows);
    for (int64_t i = 0; i < **columns; ++i) stat += " " + std::to_string(rows);
    if (!conn->execute("INSERT INTO sqlite_stat1(tbl, idx, stat) SELECT tbl_name, name, ?2 FROM sqlite_schema "
                       "WHERE name = ?1",
                       index, stat)) {
      die("could not write the statistics of " + index);
    }
  }
  std::printf("%zu indexes said to be useless in %s\n", indexes->size(), path.c_str());
}

std::string copy_of(const bench::NoteFile& source, const std::filesystem::path& dir, const char* name) {
  const std::string path = (dir / name).string();
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(path + suffix);
  std::filesystem::copy_file(source.path, path);
  return path;
}

struct Call {
  const char* name;
  std::function<void(Engine&, size_t round)> run;
};

}  // namespace

int main(int argc, char** argv) {
  const size_t notes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60000;
  const size_t rounds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 9;
  const std::filesystem::path dir = argc > 3 ? argv[3] : "/work/bench-data/schema";
  std::printf("load averages %s\n", bench::load_averages().c_str());
  const bench::NoteFile source = bench::note_file(dir, notes);
  const std::string plain = copy_of(source, dir, "statistics-unchanged.db");
  const std::string crafted = copy_of(source, dir, "statistics-crafted.db");
  write_useless_statistics(crafted, notes);
  const std::vector<std::string> claims = bench::scifact_claims();

  const std::vector<Call> calls = {
      {"search_text_only x3", [&](Engine& e, size_t round) {
         for (size_t q = 0; q < 3; ++q) {
           check(e.search_text_only_view_with_limit(claims[(3 * round + q) % claims.size()], {}, 10),
                 "search_text_only");
         }
       }},
      {"search x3", [&](Engine& e, size_t round) {
         for (size_t q = 0; q < 3; ++q) {
           HybridSearchRequest request;
           request.query = claims[(3 * round + q) % claims.size()];
           check(e.search_reranked_view_with_limit(request), "search");
         }
       }},
      {"read_get", [&](Engine& e, size_t round) {
         check(e.read_get("note-" + std::to_string((round * 7919) % notes), ReadView{}), "read_get");
       }},
      {"read_list, 10", [](Engine& e, size_t) {
         check(e.read_list("note", {}, 10, ReadView{}), "read_list");
       }},
      {"erase_source, 20 notes", [&](Engine& e, size_t round) {
         check(e.erase_source(bench::NoteCorpus::source_of((round * 97 % (notes / 20)) * 20)), "erase_source");
       }},
  };
  // Per side: the open and close, then each call.
  std::vector<std::vector<double>> times[2];
  for (auto& side : times) side.resize(calls.size() + 1);
  for (size_t round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const std::string& path = side == 0 ? plain : crafted;
      auto started = std::chrono::steady_clock::now();
      check(bench::open_engine(path)->close(), "close");
      times[side][0].push_back(bench::ms_since(started));
      auto engine = bench::open_engine(path);
      for (size_t c = 0; c < calls.size(); ++c) {
        started = std::chrono::steady_clock::now();
        calls[c].run(*engine, round);
        times[side][c + 1].push_back(bench::ms_since(started));
      }
      check(engine->close(), "close");
    }
  }
  std::printf("\n%zu notes, %zu rounds, medians in ms: unchanged file, crafted statistics, ratio\n", notes, rounds);
  for (size_t c = 0; c <= calls.size(); ++c) {
    const double a = bench::median(times[0][c]);
    const double b = bench::median(times[1][c]);
    std::printf("  %-24s %10.3f %10.3f   %.2fx\n", c == 0 ? "open and close" : calls[c - 1].name, a, b, b / a);
  }
  for (const std::string& path : {plain, crafted}) {
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(path + suffix);
  }
  std::printf("load averages %s\n", bench::load_averages().c_str());
  return 0;
}
