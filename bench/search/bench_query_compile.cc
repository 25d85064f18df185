// How query compilation grows with the number of words: queries of N and 8N distinct
// words, and of N and 8N repetitions of a few words, compiled side by side in one run;
// then a text-only search with a query of 64 KiB of distinct words (the longest a search
// accepts) on a small database, against a one-word search.
// Run: build/bin/bench_query_compile [N] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "query/text_query.h"
#include "search/bench_support.h"

using namespace korvane;
using bench::load_average;
using bench::median_ms;

namespace {

std::string distinct_words(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += "word" + std::to_string(i) + " ";
  return text;
}

std::string repeated_words(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += "word" + std::to_string(i % 7) + " ";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::printf("compile_text_query, median of %d rounds, load average %.1f\n", rounds, load_average());
  std::printf("%-16s %12s %12s %8s\n", "words", std::to_string(n).c_str(), std::to_string(8 * n).c_str(), "ratio");
  for (const auto& [name, make] : {std::pair{"distinct", &distinct_words}, std::pair{"repeated", &repeated_words}}) {
    const std::string small = make(n), large = make(8 * n);
    size_t sink = 0;
    const double a = median_ms(rounds, [&] { sink += query::compile_text_query(small).size(); });
    const double b = median_ms(rounds, [&] { sink += query::compile_text_query(large).size(); });
    std::printf("%-16s %9.2f ms %9.2f ms %7.1fx   (%zu)\n", name, a, b, b / a, sink % 10);
  }

  const auto dir = std::filesystem::temp_directory_path() / "korvane-query-compile";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto opened = Engine::open_with_choice((dir / "q.db").string(), NoEmbedderChoice{});
  if (!opened) return 1;
  Engine& engine = *opened->engine;
  std::vector<PreparedWrite> batch;
  for (size_t i = 0; i < 2000; ++i) {
    NodeWrite node;
    node.kind = "note";
    node.body = "word" + std::to_string(i) + " note " + std::to_string(i);
    node.source_id = "bench";
    batch.push_back(std::move(node));
  }
  if (!engine.write(batch)) return 1;
  std::string longest = distinct_words(kMaxSearchQueryBytes / 8);
  longest.resize(kMaxSearchQueryBytes, ' ');
  const double one = median_ms(rounds, [&] { (void)engine.search_text_only_view_with_limit("word7", {}, 10); });
  const double full = median_ms(rounds, [&] {
    if (!engine.search_text_only_view_with_limit(longest, {}, 10)) std::exit(1);
  });
  auto refused = engine.search_text_only_view_with_limit(longest + "x", {}, 10);
  std::printf("text-only search over 2,000 notes: one word %.2f ms, 64 KiB of distinct words (%zu words) %.2f ms; "
              "one byte more: %s\n",
              one, query::content_tokens(longest).size(), full, refused ? "accepted" : refused.error().text().c_str());
  (void)engine.close();
  std::filesystem::remove_all(dir);
  return 0;
}
