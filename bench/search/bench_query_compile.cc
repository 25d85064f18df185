// How query compilation grows with the number of words: queries of N and 8N distinct
// words, and of N and 8N repetitions of a few words, compiled side by side in one run;
// then a text-only search with a query of 64 KiB of distinct words (the longest a search
// accepts) on a small database, against a one-word search; then, on 3,000 notes of short
// words and stop words, text-only searches with queries of Q bytes (64 KiB by default) of
// repeated short pieces, distinct short pieces and stop words (no content word: the quoted
// fallback) and of spellings of one word that differ in Latin diacritics, against one of
// distinct content words, with their ratios; then, on 3,000 SciFact abstracts (embedded by
// a small deterministic embedder), queries of 100 and 1,000 distinct words of the corpus
// and of 64 KiB of them, through every search entry point (hybrid with its vector arm,
// with the graph arm and explanation, text-only, projected-text, search and expand), each
// with its ratio to the 100-word query of the same entry point.
// Run: build/bin/bench_query_compile [N] [rounds] [Q]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/search/search_expansion.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "platform/tokenizer/unicode_text.h"
#include "query/text_query.h"
#include "scifact_corpus.h"
#include "search/bench_support.h"
#include "support/fake_embedder.h"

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

// The distinct words of the texts (letters only, at least three, lowercased), in order of
// first occurrence, joined by blanks until `count` words or `bytes` bytes.
std::string corpus_words(const std::vector<std::string>& texts, size_t count, size_t bytes) {
  std::set<std::string> seen;
  std::string out;
  size_t taken = 0;
  for (const std::string& text : texts) {
    std::string word;
    for (size_t i = 0; i <= text.size(); ++i) {
      const char c = i < text.size() ? text[i] : ' ';
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        word.push_back(static_cast<char>(c | 0x20));
        continue;
      }
      if (word.size() >= 3 && seen.insert(word).second) {
        if (out.size() + word.size() + 1 > bytes) return out;
        out += (out.empty() ? "" : " ") + word;
        if (++taken == count) return out;
      }
      word.clear();
    }
  }
  return out;
}

void compare_scifact_query_lengths(const std::filesystem::path& dir, int rounds) {
  const std::vector<std::string> texts = bench::read_scifact_texts("corpus.jsonl");
  const size_t docs = std::min<size_t>(3000, texts.size());
  auto opened = Engine::open_with_choice((dir / "scifact.db").string(),
                                         CustomEmbedderChoice{std::make_shared<testing::FakeEmbedder>(384)});
  if (!opened) std::exit(1);
  Engine& engine = *opened->engine;
  ProjectionSpec text;
  text.name = "text";
  text.roles = {ProjectionRole::Searchable};
  text.fts = FtsTarget{};
  text.vector = VectorTarget{};
  if (!engine.configure_projections({text}, {})) std::exit(1);
  std::vector<PreparedWrite> batch;
  for (size_t i = 0; i < docs; ++i) {
    NodeWrite node;
    node.kind = "paper";
    node.body = nlohmann::json{{"text", texts[i]}}.dump();
    node.logical_id = "doc" + std::to_string(i);
    node.source_id = "bench";
    batch.push_back(std::move(node));
    if (batch.size() == 500 || i + 1 == docs) {
      if (!engine.write(batch)) std::exit(1);
      batch.clear();
    }
  }
  if (!engine.drain(600'000)) std::exit(1);
  const std::vector<std::string> sample(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(docs));
  const std::pair<const char*, std::string> queries[] = {
      {"100 words", corpus_words(sample, 100, kMaxSearchQueryBytes)},
      {"1,000 words", corpus_words(sample, 1000, kMaxSearchQueryBytes)},
      {"64 KiB", corpus_words(sample, SIZE_MAX, kMaxSearchQueryBytes)},
  };
  auto hybrid = [&](const std::string& q, bool graph) {
    HybridSearchRequest request;
    request.query = q;
    request.use_graph_arm = graph;
    request.explain = graph;
    if (!engine.search_reranked_view_with_limit(request)) std::exit(1);
  };
  const std::pair<const char*, std::function<void(const std::string&)>> entries[] = {
      {"hybrid", [&](const std::string& q) { hybrid(q, false); }},
      {"hybrid + graph, explain", [&](const std::string& q) { hybrid(q, true); }},
      {"text only", [&](const std::string& q) {
         if (!engine.search_text_only_view_with_limit(q, {}, 10)) std::exit(1);
       }},
      {"projected text", [&](const std::string& q) {
         if (!engine.search_projected_text_with_limit(q, "text", nullptr, {}, 10)) std::exit(1);
       }},
      {"search and expand", [&](const std::string& q) {
         if (!engine.search_expand_with_limit(q, nullptr, 1, 10)) std::exit(1);
       }},
  };
  std::printf("%zu SciFact abstracts, median of %d rounds, load average %.1f:\n", docs, rounds, load_average());
  std::printf("  %-24s", "entry point");
  for (const auto& [name, q] : queries) {
    std::printf(" %20s", (std::string(name) + " (" + std::to_string(query::text_query_phrases(q).size()) + ")").c_str());
  }
  std::printf("\n");
  for (const auto& [entry, run] : entries) {
    std::printf("  %-24s", entry);
    double base = 0;
    for (const auto& [name, q] : queries) {
      const double ms = median_ms(rounds, [&] { run(q); });
      if (base == 0) base = ms;
      std::printf(" %9.2f ms %6.1fx", ms, ms / base);
    }
    std::printf("\n");
  }
  (void)engine.close();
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
  compare_scifact_query_lengths(dir, rounds);
  std::filesystem::remove_all(dir);
  return 0;
}
