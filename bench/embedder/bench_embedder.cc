// The sentence embedder against the bare encoder it wraps, on real weights and texts:
// what BgeEmbedder adds (tokenizing, packing, pooling, copying out) to the encoder's own
// forward pass. Both sides tokenize the same texts and run the same encoder; the bare
// side is the baseline of each ratio, measured in alternating rounds in the same run.
//
//   bench_embedder --model DIR --texts CORPUS.jsonl [--count N] [--batch N] [--rounds N]
//                  [--only batches|single]
//   bench_embedder --model DIR --queries QUERIES.jsonl [--lengths 8,16,24] [--rounds N]
//
// --queries times Engine-style query embedding: one embed call for one short text, for
// the first query of QUERIES.jsonl ("text" per line) of each token count in --lengths
// (special tokens included; the nearest count when none has it exactly), in milliseconds,
// median of --rounds calls (default 200) with the best in brackets, twice: back to back,
// and after the process was idle for 10 to 50 ms before each call (a pseudo-random gap),
// as a search embeds its query after the compute pool has been idle. The embedder uses
// the whole compute pool, that is every CPU of the process's affinity: run it under
// `taskset -c 0` for one thread.
//
// DIR holds config.json, tokenizer.json and model.safetensors of a 384-wide sentence model
// (for example ../shared/models/all-MiniLM-L6-v2); CORPUS.jsonl has one JSON object per
// line with "title" and "text" (for example ../shared/data/scifact/corpus.jsonl).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_args.h"

#include "embedder/bge_embedder.h"
#include "platform/bert/compute_pool.h"
#include "platform/bert/sentence_pooling.h"

namespace {

using korvane::BgeEmbedder;
namespace fs = std::filesystem;

double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int query_latency(const BgeEmbedder& embedder, const korvane::tokenizer::Tokenizer& tokenizer,
                  const fs::path& queries_path, const std::vector<size_t>& lengths, int rounds) {
  std::vector<std::pair<std::string, size_t>> queries;  // text, token count
  std::ifstream in(queries_path);
  for (std::string line; std::getline(in, line);) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_object() || !doc.contains("text")) continue;
    std::string text = doc["text"].get<std::string>();
    auto encoding = tokenizer.encode(text);
    if (encoding) queries.emplace_back(std::move(text), encoding->ids.size());
  }
  if (queries.empty()) {
    std::fprintf(stderr, "no queries in %s\n", queries_path.c_str());
    return 1;
  }
  std::printf("query embedding (embed of one text), ms: median of %d calls [best]; %zu threads\n", rounds,
              korvane::bert::ComputePool::shared().max_threads());
  for (size_t want : lengths) {
    const auto& [text, tokens] = *std::min_element(queries.begin(), queries.end(), [&](const auto& a, const auto& b) {
      return std::llabs(static_cast<long long>(a.second) - static_cast<long long>(want)) <
             std::llabs(static_cast<long long>(b.second) - static_cast<long long>(want));
    });
    std::mt19937 random(static_cast<unsigned>(tokens));
    std::uniform_int_distribution<int> gap_ms(10, 50);
    for (const bool idle : {false, true}) {
      std::vector<double> ms;
      for (int r = 0; r <= rounds; ++r) {
        if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
        const double t = seconds([&] {
          if (!embedder.embed(text)) std::abort();
        });
        if (r > 0) ms.push_back(1e3 * t);  // the first call warms up
      }
      const double best = *std::min_element(ms.begin(), ms.end());
      std::printf("  %3zu tokens, %-13s: %7.3f [%7.3f]  %s\n", tokens, idle ? "after idle" : "back to back", median(ms),
                  best, nlohmann::json(text).dump().c_str());
      std::printf("RESULT tokens=%zu threads=%zu idle=%d median_ms=%.4f best_ms=%.4f\n", tokens,
                  korvane::bert::ComputePool::shared().max_threads(), idle ? 1 : 0, median(ms), best);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path model, corpus, queries;
  std::vector<size_t> lengths{8, 16, 24};
  bool rounds_given = false;
  std::string only;
  size_t count = 256, batch = 32;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--model") model = argv[i + 1];
    else if (arg == "--texts") corpus = argv[i + 1];
    else if (arg == "--count") count = std::strtoul(argv[i + 1], nullptr, 10);
    else if (arg == "--batch") batch = std::strtoul(argv[i + 1], nullptr, 10);
    else if (arg == "--rounds") rounds = std::atoi(argv[i + 1]), rounds_given = true;
    else if (arg == "--queries") queries = argv[i + 1];
    else if (arg == "--only") only = argv[i + 1];
    else if (arg == "--lengths") lengths = korvane::bench::parse_list(argv[i + 1]);
  }
  if (!model.empty() && !queries.empty() && rounds > 0) {
    korvane::loader::LoadedWeights weights{model / "config.json", model / "tokenizer.json", model / "model.safetensors", {}, 0};
    auto embedder = BgeEmbedder::from_weights_on_device(weights, korvane::ModelDevice::cpu());
    auto tokenizer = korvane::tokenizer::Tokenizer::from_file(weights.tokenizer_path);
    if (!embedder || !tokenizer) {
      std::fprintf(stderr, "cannot load the model in %s\n", model.c_str());
      return 1;
    }
    return query_latency(**embedder, tokenizer->with_padding(std::nullopt), queries, lengths, rounds_given ? rounds : 200);
  }
  if (model.empty() || corpus.empty() || count == 0 || batch == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_embedder --model DIR --texts CORPUS.jsonl [--count N] [--batch N] [--rounds N]\n");
    return 2;
  }
  std::vector<std::string> texts;
  std::ifstream in(corpus);
  for (std::string line; texts.size() < count && std::getline(in, line);) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_object()) texts.push_back(doc.value("title", "") + " " + doc.value("text", ""));
  }
  korvane::loader::LoadedWeights weights{model / "config.json", model / "tokenizer.json", model / "model.safetensors", {}, 0};
  auto embedder = BgeEmbedder::from_weights_on_device(weights, korvane::ModelDevice::cpu());
  if (!embedder) {
    std::fprintf(stderr, "%s\n", embedder.error().message().c_str());
    return 1;
  }
  auto encoder = korvane::bert::BertEncoder::load(weights.config_path, weights.weights_path);
  auto loaded = korvane::tokenizer::Tokenizer::from_file(weights.tokenizer_path);
  if (!encoder || !loaded) return 1;
  auto tokenizer = loaded->with_truncation(korvane::tokenizer::Truncation{})->with_padding(std::nullopt);

  // The bare side: tokenize, pack, encode, mean-pool, normalise.
  auto bare = [&](size_t start, size_t n) {
    std::vector<korvane::tokenizer::Encoding> encodings;
    size_t length = 1;
    for (size_t i = start; i < start + n; ++i) {
      encodings.push_back(*tokenizer.encode(texts[i]));
      length = std::max(length, encodings.back().ids.size());
    }
    std::vector<uint32_t> ids(n * length), mask(n * length);
    for (size_t r = 0; r < n; ++r) {
      for (size_t t = 0; t < encodings[r].ids.size(); ++t) {
        ids[r * length + t] = static_cast<uint32_t>(encodings[r].ids[t]);
        mask[r * length + t] = 1;
      }
    }
    auto states = encoder->last_hidden_state({n, length, ids, {}, mask});
    auto pooled = korvane::bert::mean_pooling(*states, mask);
    korvane::bert::l2_normalize_rows(*pooled);
  };
  auto wrapped = [&](size_t start, size_t n) {
    std::vector<std::string_view> views(texts.begin() + static_cast<long>(start),
                                        texts.begin() + static_cast<long>(start + n));
    if (n == 1) {
      if (!(*embedder)->embed(views[0])) std::abort();
    } else if (!(*embedder)->embed_batch(views)) {
      std::abort();
    }
  };
  auto over_all = [&](auto&& step, size_t size) {
    return [&, size] {
      for (size_t start = 0; start < texts.size(); start += size) step(start, std::min(size, texts.size() - start));
    };
  };
  std::vector<double> bare_batch, wrapped_batch, bare_single, wrapped_single;
  const bool batches = only != "single", singles = only != "batches";
  for (int r = 0; r < rounds; ++r) {
    if (batches) {
      bare_batch.push_back(seconds(over_all(bare, batch)));
      wrapped_batch.push_back(seconds(over_all(wrapped, batch)));
    }
    if (singles) {
      bare_single.push_back(seconds(over_all(bare, 1)));
      wrapped_single.push_back(seconds(over_all(wrapped, 1)));
    }
  }
  const double n = static_cast<double>(texts.size());
  std::printf("%zu texts, median of %d rounds (texts/s), %zu threads\n", texts.size(), rounds,
              korvane::bert::ComputePool::shared().max_threads());
  if (batches) {
    std::printf("  batches of %zu: bare encoder %8.1f  embedder %8.1f  ratio %.3f\n", batch, n / median(bare_batch),
                n / median(wrapped_batch), median(bare_batch) / median(wrapped_batch));
  }
  if (singles) {
    std::printf("  single texts : bare encoder %8.1f  embedder %8.1f  ratio %.3f\n", n / median(bare_single),
                n / median(wrapped_single), median(bare_single) / median(wrapped_single));
  }
  return 0;
}
