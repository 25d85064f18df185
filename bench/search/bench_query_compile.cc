// How query compilation grows with the number of words: queries of N and 8N distinct
// words, and of N and 8N repetitions of a few words, compiled side by side in one run;
// then a text-only search with a query of 64 KiB of distinct words (the longest a search
// accepts) on a small database, against a one-word search; then, on 3,000 notes of short
// words and stop words, text-only searches with queries of Q bytes (64 KiB by default) of
// repeated short pieces, distinct short pieces and stop words (no content word: the quoted
// fallback) and of spellings of one word that differ in Latin diacritics, against one of
// distinct content words, with their ratios.
// Run: build/bin/bench_query_compile [N] [rounds] [Q]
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
#include "platform/tokenizer/unicode_text.h"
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

std::string cut(std::string text, size_t bytes) {
  while (text.size() < bytes) text += text;
  text.resize(bytes);
  return text;
}

// Every piece of one or two printable ASCII characters, in turn.
std::string distinct_short_pieces(size_t bytes) {
  std::string text;
  for (char a = '!'; a <= '~'; ++a) text += std::string(1, a) + " ";
  for (char a = '!'; a <= '~'; ++a) {
    for (char b = '!'; b <= '~'; ++b) text += std::string{a, b, ' '};
  }
  return cut(text, bytes);
}

// The stop words, each in every spelling of upper and lower case letters, in turn.
std::string stop_word_pieces(size_t bytes) {
  static const char* const kStopWords[] = {"the", "and", "for", "are", "was", "were", "what", "when", "where",
                                           "which", "about", "into", "over", "than", "then", "they", "them",
                                           "their", "your", "these", "those", "with", "from", "this", "that"};
  std::string text;
  for (unsigned mask = 0; mask < 32; ++mask) {
    for (const char* word : kStopWords) {
      std::string spelled = word;
      for (size_t i = 0; i < spelled.size(); ++i) {
        if (mask & (1u << i)) spelled[i] = static_cast<char>(spelled[i] - 'a' + 'A');
      }
      text += spelled + " ";
    }
  }
  return cut(text, bytes);
}

// Spellings of "note" with Latin diacritics ("nóte", "ñötè", ...), each once: content words
// the full-text index reads as one.
std::string spellings_of_note(size_t bytes) {
  std::u32string variants[4];
  const std::string_view base = "note";
  for (char32_t c = 0xC0; c <= 0x1EFF; ++c) {
    if (c > 0x24F && c < 0x1E00) continue;
    std::u32string parts(1, c);
    tokenizer::unicode::to_nfd(parts);
    if (parts.size() < 2) continue;
    for (size_t i = 0; i < base.size(); ++i) {
      if (parts[0] == static_cast<char32_t>(base[i])) variants[i].push_back(c);
    }
  }
  std::string text;
  for (size_t n = 0; text.size() < bytes; ++n) {
    std::u32string word;
    size_t rest = n;
    for (size_t i = 0; i < base.size(); ++i) {
      const size_t choices = variants[i].size() + 1;
      word.push_back(rest % choices == 0 ? static_cast<char32_t>(base[i]) : variants[i][rest % choices - 1]);
      rest /= choices;
    }
    text += tokenizer::unicode::encode_utf8(word) + " ";
  }
  return cut(text, bytes);
}

// Notes of short words, stop words and one word of their own, so the short pieces of the
// queries above match most notes.
void write_short_word_notes(Engine& engine, size_t count) {
  static const char* const kFill[] = {"a", "b", "x", "ab", "of", "the", "to", "in", "is", "it", "z9", "ok"};
  std::vector<PreparedWrite> batch;
  for (size_t i = 0; i < count; ++i) {
    NodeWrite node;
    node.kind = "note";
    node.body = "word" + std::to_string(i);
    for (size_t j = 0; j < 12; ++j) node.body += std::string(" ") + kFill[(i * 7 + j * 5) % 12];
    node.body += " note";
    node.source_id = "bench";
    batch.push_back(std::move(node));
  }
  if (!engine.write(batch)) std::exit(1);
}

// The phrases of a compiled expression: one more than its " OR " separators.
size_t phrase_count(const std::string& expression) {
  if (expression.empty()) return 0;
  size_t n = 1;
  for (size_t at = expression.find(" OR "); at != std::string::npos; at = expression.find(" OR ", at + 4)) ++n;
  return n;
}

void compare_query_shapes(Engine& engine, int rounds, size_t bytes) {
  const std::string content = cut(distinct_words(bytes / 6), bytes);
  const double base = median_ms(rounds, [&] {
    if (!engine.search_text_only_view_with_limit(content, {}, 10)) std::exit(1);
  });
  std::printf("text-only search over 3,000 notes of short words, queries of %zu bytes:\n", bytes);
  std::printf("  %-24s %10.2f ms   %5s   (%zu phrases)\n", "distinct content words", base, "1.0x",
              query::content_tokens(content).size());
  const std::pair<const char*, std::string> shapes[] = {
      {"repeated short pieces", cut("a ", bytes)},
      {"distinct short pieces", distinct_short_pieces(bytes)},
      {"stop words", stop_word_pieces(bytes)},
      {"spellings of one word", spellings_of_note(bytes)},
  };
  for (const auto& [name, text] : shapes) {
    const double ms = median_ms(rounds, [&] {
      if (!engine.search_text_only_view_with_limit(text, {}, 10)) std::exit(1);
    });
    const size_t phrases = phrase_count(query::compile_text_query(text));
    std::printf("  %-24s %10.2f ms %6.1fx   (%zu phrases)\n", name, ms, ms / base, phrases);
  }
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

  const size_t shape_bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : kMaxSearchQueryBytes;
  auto shaped = Engine::open_with_choice((dir / "shapes.db").string(), NoEmbedderChoice{});
  if (!shaped) return 1;
  write_short_word_notes(*shaped->engine, 3000);
  compare_query_shapes(*shaped->engine, rounds, shape_bytes);
  (void)shaped->engine->close();
  std::filesystem::remove_all(dir);
  return 0;
}
