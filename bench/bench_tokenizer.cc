// Tokenizer throughput on real abstracts, per core, against a baseline measured in the same run:
// splitting the same text at spaces into string views (the cheapest pass over the text that
// still looks at every byte).
//
// Usage: bench_tokenizer [tokenizer.json] [corpus.jsonl]
// (defaults: the shared model and data folders next to the checkout)
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> load_texts(const std::filesystem::path& corpus, std::size_t limit) {
  std::vector<std::string> texts;
  std::ifstream in(corpus);
  for (std::string line; texts.size() < limit && std::getline(in, line);) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    texts.push_back(doc.value("title", "") + " " + doc.value("text", ""));
  }
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path shared = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "shared";
  const std::filesystem::path model = argc > 1 ? argv[1] : shared / "models/bge-small-en-v1.5/tokenizer.json";
  const std::filesystem::path corpus = argc > 2 ? argv[2] : shared / "data/scifact/corpus.jsonl";

  const auto load_start = Clock::now();
  auto loaded = korvane::tokenizer::Tokenizer::from_file(model);
  if (!loaded) {
    std::fprintf(stderr, "cannot load the tokenizer: %s\n", loaded.error().c_str());
    return 1;
  }
  const double load_s = seconds_since(load_start);
  korvane::tokenizer::Truncation truncation;  // as the models use it: 512, longest first
  const auto tok = loaded->with_truncation(truncation).value();

  const std::vector<std::string> texts = load_texts(corpus, 3000);
  if (texts.empty()) {
    std::fprintf(stderr, "no texts in %s\n", corpus.string().c_str());
    return 1;
  }
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();

  // Baseline: split at spaces.
  std::size_t words = 0;
  const auto base_start = Clock::now();
  for (int round = 0; round < 5; ++round) {
    for (const auto& t : texts) {
      std::string_view rest = t;
      while (!rest.empty()) {
        const auto space = rest.find(' ');
        if (space != 0) ++words;
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
      }
    }
  }
  const double base_s = seconds_since(base_start) / 5;

  // One core.
  std::size_t ids = 0;
  const auto tok_start = Clock::now();
  for (const auto& t : texts) ids += tok.encode(t).value().ids.size();
  const double tok_s = seconds_since(tok_start);

  // Every core at once, each through the same tokenizer.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const auto par_start = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < threads; ++w) {
    pool.emplace_back([&] {
      for (const auto& t : texts) (void)tok.encode(t);
    });
  }
  for (auto& th : pool) th.join();
  const double par_s = seconds_since(par_start);

  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("texts: %zu, %.2f MB, %zu ids (%zu words by spaces)\n", texts.size(), mb, ids, words / 5);
  std::printf("load tokenizer.json:      %8.1f ms\n", load_s * 1000);
  std::printf("baseline (space split):   %8.1f MB/s\n", mb / base_s);
  std::printf("encode, one core:         %8.1f MB/s  (%.1fx the baseline's time)\n", mb / tok_s, tok_s / base_s);
  std::printf("encode, %2u threads:       %8.1f MB/s  (%.1fx one core)\n", threads, mb * threads / par_s,
              (mb * threads / par_s) / (mb / tok_s));
  return 0;
}
