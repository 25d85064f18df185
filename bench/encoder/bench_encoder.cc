// Throughput of the BERT encoder at the two model shapes the engine runs: the sentence
// embedder (bge-small: 12 layers, hidden 384) at length 128 and the cross-encoder
// (TinyBERT: 2 layers, hidden 128, pooler + classifier) at length 256, batch 32.
//
// For each it prints tokens/s of the whole forward pass (every position) on one thread
// and on every available core with the scaling efficiency against the one-thread
// figure, and, as the baseline measured in the same run, the tokens/s of the same
// matrix products alone (the same kernels, split over the threads the same way): the
// ceiling of the encoder, and the scaling the machine allows at the moment. For the cross-encoder
// it adds the rate of its logits (last layer finished for position 0 only). All pieces
// are measured in alternation, round after round; figures are medians, with the best
// round in brackets (on a shared machine the best round shows what the code can do).
//
//   bench_encoder [--models DIR] [--batch N] [--rounds N] [--threads N]
//   bench_encoder --dump TEXTS.json --model DIR [--tokenizer FILE] [--pooling mean|cls]
//                 [--threads N] [--max-length N] [--batch N]
//   bench_encoder --single DIR [--batch N] [--lengths 16,64,256,512] [--thread-counts 1,2,4,8]
//                 [--rounds N]
//   bench_encoder --split DIR [--batch N] [--lengths 16,64,256,512] [--rounds N]
//   bench_encoder --serve DIR
//
// --single times one text (or --batch N texts of the same length in one pass) of each
// length on each number of threads with the model in DIR, as the embedder's single path
// runs it: milliseconds per forward pass (every position), median of --rounds (best in
// brackets), and the speed-up over one thread. --split shows on one thread how the time
// of such a pass divides between the weight products, attention and the rest. --serve
// runs passes on request for batch_throughput.py. The token ids are
// [CLS] 1000 + (7919 i mod 28000) ... [SEP], the ids bench/encoder/single_text.py gives
// onnxruntime.
//
// Without --models, random-weight models of the real shapes are written to a temporary
// directory. With --models, DIR holds "bge-small" and "tinybert-cross-encoder" as made
// by scripts/gen_test_models.py full; when they carry a "reference.json", the outputs
// are checked against it first.
//
// --dump writes the sentence vectors of the texts in TEXTS.json (an array of strings)
// as JSON to standard output: {"pooling": ..., "embeddings": [[...], ...]}, computed as
// the sentence embedder does (truncation to --max-length tokens, 512 by default; batches
// of --batch texts, 32 by default, padded to their longest text; masked-mean or
// first-token pooling; unit length), on --threads threads (the whole compute pool by
// default). The tokenizer is DIR/tokenizer.json unless --tokenizer names another file.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_args.h"
#include "bench_stats.h"

#include "platform/bert/bert_encoder.h"
#include "platform/bert/attention_head.h"
#include "platform/bert/compute_pool.h"
#include "platform/bert/float_buffer.h"
#include "platform/bert/sentence_pooling.h"
#include "platform/bert/vector_kernels.h"
#include "platform/bert/weight_product.h"
#include "platform/safetensors/safetensors_writer.h"

#include "platform/tokenizer/tokenizer.h"

namespace {

using korvane::bert::BertEncoder;
using korvane::bert::BertHeads;
using korvane::bert::EncoderInput;
using korvane::bert::RunOptions;
namespace fs = std::filesystem;

struct Shape {
  const char* name;
  const char* directory;
  size_t vocab, hidden, layers, heads, intermediate, positions;
  bool classifier;
  size_t length;
};

constexpr Shape kEmbedder{"bge-small (12 x 384)", "bge-small", 30522, 384, 12, 12, 1536, 512, false, 128};
constexpr Shape kCrossEncoder{"cross-encoder (2 x 128)", "tinybert-cross-encoder", 30522, 128, 2, 2, 512, 512, true, 256};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ------------------------------------------------------------- random full-size models

bool write_random_model(const Shape& shape, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  nlohmann::json config = {{"model_type", "bert"},
                           {"hidden_act", "gelu"},
                           {"vocab_size", shape.vocab},
                           {"hidden_size", shape.hidden},
                           {"num_hidden_layers", shape.layers},
                           {"num_attention_heads", shape.heads},
                           {"intermediate_size", shape.intermediate},
                           {"max_position_embeddings", shape.positions},
                           {"type_vocab_size", 2},
                           {"layer_norm_eps", 1e-12}};
  if (shape.classifier) config["id2label"] = {{"0", "LABEL_0"}};
  std::ofstream(dir / "config.json") << config.dump(2);

  std::mt19937 rng(42);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> storage;
  std::vector<korvane::safetensors::TensorToWrite> tensors;
  const std::string prefix = shape.classifier ? "bert." : "";
  auto add = [&](const std::string& name, std::vector<uint64_t> dims, float scale, float offset) {
    size_t count = 1;
    for (uint64_t d : dims) count *= d;
    std::vector<float> values(count);
    for (float& v : values) v = offset + scale * normal(rng);
    storage.push_back(std::move(values));
    tensors.push_back({name, korvane::safetensors::Dtype::F32, std::move(dims), {}});
  };
  auto linear = [&](const std::string& name, size_t in, size_t out) {
    add(name + ".weight", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)), 0.0f);
    add(name + ".bias", {out}, 0.1f, 0.0f);
  };
  auto norm = [&](const std::string& name) {
    add(name + ".weight", {shape.hidden}, 0.1f, 1.0f);
    add(name + ".bias", {shape.hidden}, 0.1f, 0.0f);
  };
  const size_t h = shape.hidden;
  add(prefix + "embeddings.word_embeddings.weight", {shape.vocab, h}, 1.0f, 0.0f);
  add(prefix + "embeddings.position_embeddings.weight", {shape.positions, h}, 0.5f, 0.0f);
  add(prefix + "embeddings.token_type_embeddings.weight", {2, h}, 0.5f, 0.0f);
  norm(prefix + "embeddings.LayerNorm");
  for (size_t i = 0; i < shape.layers; ++i) {
    const std::string p = prefix + "encoder.layer." + std::to_string(i) + ".";
    for (const char* part : {"query", "key", "value"}) linear(p + "attention.self." + part, h, h);
    linear(p + "attention.output.dense", h, h);
    norm(p + "attention.output.LayerNorm");
    linear(p + "intermediate.dense", h, shape.intermediate);
    linear(p + "output.dense", shape.intermediate, h);
    norm(p + "output.LayerNorm");
  }
  linear(prefix + "pooler.dense", h, h);
  if (shape.classifier) linear("classifier", h, 1);
  for (size_t i = 0; i < tensors.size(); ++i) tensors[i].values = storage[i];
  auto written = korvane::safetensors::write_safetensors(dir / "model.safetensors", tensors);
  if (!written) std::fprintf(stderr, "cannot write the model: %s\n", written.error().message.c_str());
  return written.has_value();
}

// ------------------------------------------------------------------------- inputs

struct Batch {
  size_t batch_size = 0, length = 0;
  std::vector<uint32_t> ids, types, mask;
  EncoderInput input() const { return {batch_size, length, ids, types, mask}; }
};

Batch full_batch(size_t batch_size, size_t length, size_t vocab, bool pairs) {
  std::mt19937 rng(7);
  Batch b{batch_size, length, {}, {}, {}};
  for (size_t i = 0; i < batch_size * length; ++i) {
    b.ids.push_back(1 + rng() % (vocab - 1));
    b.types.push_back(pairs && i % length >= length / 2 ? 1 : 0);
    b.mask.push_back(1);
  }
  return b;
}

// ------------------------------------------------------------------ measurement

// Seconds per round of several pieces of work measured in alternation: every round
// runs each piece once, so a change in the machine's load reaches all of them alike.
struct Timings {
  std::vector<std::vector<double>> seconds;  // per piece, per round

  double median(size_t piece) const {
    std::vector<double> t = seconds[piece];
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }
  double best(size_t piece) const { return *std::min_element(seconds[piece].begin(), seconds[piece].end()); }
};

Timings measure_alternating(int rounds, const std::vector<std::function<void()>>& pieces) {
  Timings timings{std::vector<std::vector<double>>(pieces.size())};
  for (const auto& piece : pieces) piece();  // warm-up
  for (int r = 0; r < rounds; ++r) {
    for (size_t p = 0; p < pieces.size(); ++p) {
      auto start = std::chrono::steady_clock::now();
      pieces[p]();
      timings.seconds[p].push_back(seconds_since(start));
    }
  }
  return timings;
}

// The encoder's matrix products alone, without any element-wise work, split over the
// pool as the encoder splits them (row blocks for the linear layers, one task per
// sequence and head for attention), on the same kernels: the ceiling the encoder is
// measured against. The returned work owns its buffers.
std::function<void()> products_only(const Shape& s, size_t batch_size, size_t threads) {
  using korvane::bert::PackedWeights;
  const size_t tokens = batch_size * s.length, h = s.hidden, inter = s.intermediate, d = h / s.heads;
  auto& pool = korvane::bert::ComputePool::shared();
  const size_t per_thread = (tokens + pool.max_threads() - 1) / pool.max_threads();
  const size_t block = std::clamp<size_t>((per_thread + 31) / 32 * 32, 128, 512);
  const size_t blocks = (tokens + block - 1) / block;
  struct Buffers {
    std::vector<PackedWeights> weights;
    std::vector<float> x, qkv, ctx;
  };
  auto buffers = std::make_shared<Buffers>();
  for (size_t l = 0; l < s.layers; ++l) {
    for (auto [out, in] : {std::pair{3 * h, h}, std::pair{h, h}, std::pair{inter, h}, std::pair{h, inter}}) {
      buffers->weights.emplace_back(std::vector<float>(out * in, 0.02f).data(), out, in);
    }
  }
  buffers->x.assign(tokens * h, 0.01f);
  buffers->qkv.assign(tokens * 3 * h, 0.01f);
  buffers->ctx.assign(tokens * h, 0.0f);
  return [=, &pool] {
    auto& weights = buffers->weights;
    auto& x = buffers->x;
    auto& qkv = buffers->qkv;
    auto& ctx = buffers->ctx;
    korvane::bert::FlushDenormalsScope flush;
    for (size_t l = 0; l < s.layers; ++l) {
      pool.parallel_for(blocks, threads, [&](size_t b) {
        const size_t r0 = b * block, m = std::min(block, tokens - r0);
        float* tile = korvane::bert::thread_scratch(m * inter);
        const PackedWeights* w = &weights[4 * l];
        korvane::bert::weight_product(m, x.data() + r0 * h, w[0], qkv.data() + r0 * 3 * h, false);
        korvane::bert::weight_product(m, ctx.data() + r0 * h, w[1], x.data() + r0 * h, false);
        korvane::bert::weight_product(m, x.data() + r0 * h, w[2], tile, false);
        korvane::bert::weight_product(m, tile, w[3], x.data() + r0 * h, false);
      });
      pool.parallel_for(batch_size * s.heads, threads, [&](size_t task) {
        float* scratch = korvane::bert::thread_scratch(korvane::bert::attention_scratch_floats(s.length, s.length, d));
        const size_t base = (task / s.heads) * s.length, off = (task % s.heads) * d;
        const float* q = qkv.data() + base * 3 * h + off;
        korvane::bert::attend_head(s.length, s.length, d, q, q + h, q + 2 * h, 3 * h, ctx.data() + base * h + off, h,
                                   scratch);
      });
    }
  };
}

double flops_per_token(const Shape& s) {
  const double h = s.hidden, inter = s.intermediate, l = s.length;
  return s.layers * (2.0 * (4 * h * h + 2 * h * inter) + 4.0 * l * h);
}

bool check_reference(const BertEncoder& encoder, const fs::path& reference_path, bool classifier) {
  if (!fs::exists(reference_path)) return true;
  std::ifstream in(reference_path);
  const nlohmann::json reference = nlohmann::json::parse(in);
  double worst = 0;
  for (const auto& entry : reference["batches"]) {
    Batch b;
    b.batch_size = entry["inputs"]["batch_size"];
    b.length = entry["inputs"]["sequence_length"];
    b.ids = entry["inputs"]["input_ids"].get<std::vector<uint32_t>>();
    b.types = entry["inputs"]["token_type_ids"].get<std::vector<uint32_t>>();
    b.mask = entry["inputs"]["attention_mask"].get<std::vector<uint32_t>>();
    auto compare = [&](const std::vector<float>& got, const nlohmann::json& want, const std::vector<uint32_t>* mask,
                       size_t width) {
      for (size_t i = 0; i < got.size(); ++i) {
        if (mask != nullptr && (*mask)[i / width] == 0) continue;
        worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i].get<double>()));
      }
    };
    if (classifier) {
      auto logits = encoder.classifier_logits(b.input());
      if (!logits) return false;
      compare(logits->values, entry["logits"], nullptr, 1);
    } else {
      auto states = encoder.last_hidden_state(b.input());
      if (!states) return false;
      compare(states->values, entry["last_hidden_state"], &b.mask, states->hidden_size);
    }
  }
  std::printf("  agreement with the numpy reference: max abs difference %.2e (%s)\n", worst,
              worst < 1e-4 ? "ok" : "TOO LARGE");
  return worst < 1e-4;
}

// The shape a loaded model really has (a --models directory may hold another model than
// the default one), labelled by its configuration.
Shape shape_of(const Shape& expected, const korvane::bert::BertConfig& c, std::string& label) {
  Shape s = expected;
  s.vocab = c.vocab_size;
  s.hidden = c.hidden_size;
  s.layers = c.num_hidden_layers;
  s.heads = c.num_attention_heads;
  s.intermediate = c.intermediate_size;
  s.positions = c.max_position_embeddings;
  s.length = std::min(s.length, s.positions);
  label = std::string(expected.directory) + " (" + std::to_string(s.layers) + " x " + std::to_string(s.hidden) + ")";
  s.name = label.c_str();
  return s;
}

bool bench_shape(const Shape& expected, const fs::path& dir, size_t batch_size, int rounds, size_t threads) {
  auto encoder =
      BertEncoder::load_directory(dir, expected.classifier ? BertHeads::PoolerAndClassifier : BertHeads::None);
  if (!encoder) {
    std::fprintf(stderr, "cannot load %s: %s\n", dir.c_str(), encoder.error().message.c_str());
    return false;
  }
  std::string label;
  const Shape s = shape_of(expected, encoder->config(), label);
  std::printf("\n%s, batch %zu x length %zu (%.1f MFLOP per token)\n", s.name, batch_size, s.length,
              flops_per_token(s) / 1e6);
  if (!check_reference(*encoder, dir / "reference.json", s.classifier)) return false;
  const Batch batch = full_batch(batch_size, s.length, s.vocab, s.classifier);
  const double tokens = static_cast<double>(batch_size * s.length);
  auto encode = [&](size_t max_threads, bool logits) -> std::function<void()> {
    return [&, max_threads, logits] {
      const RunOptions options{max_threads};
      bool ok = logits ? encoder->classifier_logits(batch.input(), options).has_value()
                       : encoder->last_hidden_state(batch.input(), options).has_value();
      if (!ok) std::abort();
    };
  };
  std::vector<std::function<void()>> pieces{products_only(s, batch_size, 1), encode(1, false),
                                            products_only(s, batch_size, threads), encode(threads, false)};
  if (s.classifier) {
    // What reranking runs: the last layer is finished for position 0 only.
    pieces.push_back(encode(1, true));
    pieces.push_back(encode(threads, true));
  }
  const Timings t = measure_alternating(rounds, pieces);
  auto rate = [&](size_t piece) { return tokens / t.median(piece); };
  auto best = [&](size_t piece) { return tokens / t.best(piece); };
  const double n = static_cast<double>(threads);
  const double fpt = flops_per_token(s) / 1e9;
  std::printf("  tokens/s: median of %d rounds (best round in brackets)\n", rounds);
  std::printf("  products alone, 1 thread  : %8.0f [%8.0f]  baseline, %.0f GFLOP/s\n", rate(0), best(0), rate(0) * fpt);
  std::printf("  encoder, 1 thread         : %8.0f [%8.0f]  %.2f of the baseline, %.0f GFLOP/s\n", rate(1), best(1),
              rate(1) / rate(0), rate(1) * fpt);
  std::printf("  products alone, %2zu threads: %8.0f [%8.0f]  %.2fx, scaling efficiency %.0f%% [%.0f%%]\n", threads,
              rate(2), best(2), rate(2) / rate(0), 100.0 * rate(2) / rate(0) / n, 100.0 * best(2) / best(0) / n);
  std::printf("  encoder, %2zu threads       : %8.0f [%8.0f]  %.2fx one thread, scaling efficiency %.0f%% [%.0f%%]\n",
              threads, rate(3), best(3), rate(3) / rate(1), 100.0 * rate(3) / rate(1) / n, 100.0 * best(3) / best(1) / n);
  if (s.classifier) {
    std::printf("  logits, 1 thread          : %8.0f [%8.0f]  %.2fx the encoder\n", rate(4), best(4), rate(4) / rate(1));
    std::printf("  logits, %2zu threads        : %8.0f [%8.0f]  %.2fx the encoder\n", threads, rate(5), best(5),
                rate(5) / rate(3));
  }
  return true;
}

// [CLS] filler ids [SEP], `length` ids in all.
std::vector<uint32_t> single_text_ids(size_t length) {
  std::vector<uint32_t> ids(length);
  for (size_t i = 0; i < length; ++i) ids[i] = static_cast<uint32_t>(1000 + (7919 * i) % 28000);
  ids.front() = 101;
  if (length > 1) ids.back() = 102;
  return ids;
}

int single_text(const fs::path& dir, const std::vector<size_t>& lengths, const std::vector<size_t>& thread_counts,
                int rounds, size_t texts) {
  auto encoder = BertEncoder::load_directory(dir);
  if (!encoder) {
    std::fprintf(stderr, "cannot load %s: %s\n", dir.c_str(), encoder.error().message.c_str());
    return 1;
  }
  std::printf("%zu text%s, ms per forward pass: median of %d rounds [best]; x = speed-up over 1 thread\n", texts,
              texts == 1 ? "" : "s", rounds);
  for (size_t length : lengths) {
    std::vector<uint32_t> ids;
    for (size_t t = 0; t < texts; ++t) {
      const std::vector<uint32_t> one = single_text_ids(length);
      ids.insert(ids.end(), one.begin(), one.end());
    }
    const EncoderInput input{texts, length, ids, {}, {}};
    std::vector<std::function<void()>> pieces;
    for (size_t threads : thread_counts) {
      pieces.push_back([&, threads] {
        if (!encoder->last_hidden_state(input, RunOptions{threads})) std::abort();
      });
    }
    const Timings t = measure_alternating(rounds, pieces);
    std::printf("  %4zu tokens:", length);
    for (size_t i = 0; i < thread_counts.size(); ++i) {
      std::printf("  %zu thr %7.2f [%7.2f] x%.2f", thread_counts[i], 1e3 * t.median(i), 1e3 * t.best(i),
                  t.median(0) / t.median(i));
    }
    std::printf("\n");
    for (size_t i = 0; i < thread_counts.size(); ++i) {
      std::printf("RESULT length=%zu threads=%zu median_ms=%.4f best_ms=%.4f\n", length, thread_counts[i],
                  1e3 * t.median(i), 1e3 * t.best(i));
    }
  }
  return 0;
}

// The work of one forward pass apart: the weight products alone (every linear layer of
// every layer over all rows, on copies of the model's shapes), attention alone (scores,
// softmax and context for every sequence, head and layer) and the whole pass, on one
// thread, in alternation; the rest (embeddings, bias, GELU, LayerNorm, copies) is the
// whole pass less the two.
struct SplitWork {
  std::vector<korvane::bert::PackedWeights> weights;  // per layer: qkv, output, up, down
  std::vector<float> x, qkv, context, inner, scores;  // scores: attention's scratch
};

// Attention of one head of one sequence for queries [q0, q1) as the encoder runs it.
void attend_alone(SplitWork& work, size_t base, size_t n, size_t q0, size_t q1, size_t offset, size_t h, size_t d) {
  const size_t width = 3 * h, queries = q1 - q0;
  const float* q = work.qkv.data() + (base + q0) * width + offset;
  const float* k = work.qkv.data() + base * width + h + offset;
  const float* v = work.qkv.data() + base * width + 2 * h + offset;
  work.scores.resize(korvane::bert::attention_scratch_floats(queries, n, d));
  korvane::bert::attend_head(queries, n, d, q, k, v, width, work.context.data() + (base + q0) * h + offset, h,
                             work.scores.data());
}

int time_split(const fs::path& dir, const std::vector<size_t>& lengths, size_t texts, int rounds) {
  auto encoder = BertEncoder::load_directory(dir);
  if (!encoder) {
    std::fprintf(stderr, "cannot load %s: %s\n", dir.c_str(), encoder.error().message.c_str());
    return 1;
  }
  const auto& c = encoder->config();
  const size_t h = c.hidden_size, inter = c.intermediate_size, heads = c.num_attention_heads, d = h / heads;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-0.05f, 0.05f);
  auto random = [&](size_t n) {
    std::vector<float> v(n);
    for (float& f : v) f = value(rng);
    return v;
  };
  SplitWork work;
  for (size_t l = 0; l < c.num_hidden_layers; ++l) {
    for (auto [out, in] : {std::pair{3 * h, h}, std::pair{h, h}, std::pair{inter, h}, std::pair{h, inter}}) {
      work.weights.emplace_back(random(out * in).data(), out, in);
    }
  }
  std::printf("time of one forward pass of %zu text%s on 1 thread, ms: median of %d rounds\n", texts,
              texts == 1 ? "" : "s", rounds);
  std::printf("  tokens |   pass | weight products | attention       | rest\n");
  for (size_t length : lengths) {
    const size_t rows = texts * length;
    work.x = random(rows * h);
    work.qkv = random(rows * 3 * h);
    work.context.assign(rows * h, 0.0f);
    work.inner.assign(rows * inter, 0.0f);
    std::vector<uint32_t> ids;
    for (size_t t = 0; t < texts; ++t) {
      const std::vector<uint32_t> one = single_text_ids(length);
      ids.insert(ids.end(), one.begin(), one.end());
    }
    const EncoderInput input{texts, length, ids, {}, {}};
    auto pass = [&] {
      if (!encoder->last_hidden_state(input, RunOptions{1})) std::abort();
    };
    auto products = [&] {
      for (size_t l = 0; l < c.num_hidden_layers; ++l) {
        const auto* w = &work.weights[4 * l];
        korvane::bert::weight_product(rows, work.x.data(), w[0], work.qkv.data(), true);
        korvane::bert::weight_product(rows, work.context.data(), w[1], work.x.data(), true);
        korvane::bert::weight_product(rows, work.x.data(), w[2], work.inner.data(), false);
        korvane::bert::weight_product(rows, work.inner.data(), w[3], work.x.data(), true);
      }
    };
    auto attention = [&] {
      korvane::bert::FlushDenormalsScope flush;
      for (size_t l = 0; l < c.num_hidden_layers; ++l) {
        for (size_t t = 0; t < texts; ++t) {
          for (size_t head = 0; head < heads; ++head) {
            attend_alone(work, t * length, length, 0, length, head * d, h, d);
          }
        }
      }
    };
    const Timings t = measure_alternating(rounds, {pass, products, attention});
    const double all = 1e3 * t.median(0), wp = 1e3 * t.median(1), at = 1e3 * t.median(2);
    std::printf("  %6zu | %6.2f | %6.2f (%4.1f%%) | %6.2f (%4.1f%%) | %6.2f (%4.1f%%)   load %s\n", length, all, wp,
                100 * wp / all, at, 100 * at / all, all - wp - at, 100 * (all - wp - at) / all,
                korvane::bench::load_averages().c_str());
    std::printf("RESULT split length=%zu texts=%zu pass_ms=%.4f weights_ms=%.4f attention_ms=%.4f\n", length, texts,
                all, wp, at);
  }
  return 0;
}

struct DumpOptions {
  fs::path texts, model, tokenizer;
  std::string pooling = "mean";
  size_t threads = 0;          // 0: the whole compute pool
  size_t max_length = 512;     // truncation, special tokens included
  size_t batch = 32;           // texts per forward pass
};

int dump_embeddings(const DumpOptions& options) {
  std::ifstream in(options.texts);
  const nlohmann::json texts_json = nlohmann::json::parse(in, nullptr, false);
  if (!texts_json.is_array()) {
    std::fprintf(stderr, "%s: expected a JSON array of strings\n", options.texts.c_str());
    return 1;
  }
  std::vector<std::string> texts;
  for (const auto& t : texts_json) {
    if (!t.is_string()) {
      std::fprintf(stderr, "%s: expected a JSON array of strings\n", options.texts.c_str());
      return 1;
    }
    texts.push_back(t.get<std::string>());
  }
  const fs::path tokenizer_path = options.tokenizer.empty() ? options.model / "tokenizer.json" : options.tokenizer;
  auto loaded = korvane::tokenizer::Tokenizer::from_file(tokenizer_path);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  korvane::tokenizer::Truncation truncation;  // longest first, stride 0, from the right
  truncation.max_length = options.max_length;
  auto tokenizer = loaded->with_truncation(truncation);
  if (!tokenizer) {
    std::fprintf(stderr, "%s\n", tokenizer.error().c_str());
    return 1;
  }
  const korvane::tokenizer::Tokenizer unpadded = tokenizer->with_padding(std::nullopt);
  auto encoder = BertEncoder::load_directory(options.model);
  if (!encoder) {
    std::fprintf(stderr, "%s\n", encoder.error().message.c_str());
    return 1;
  }
  nlohmann::json embeddings = nlohmann::json::array();
  const size_t kChunk = options.batch;
  for (size_t start = 0; start < texts.size(); start += kChunk) {
    const std::span<const std::string> chunk(texts.data() + start, std::min(kChunk, texts.size() - start));
    auto encodings = unpadded.encode_batch(chunk);
    if (!encodings) {
      std::fprintf(stderr, "tokenize: %s\n", encodings.error().c_str());
      return 1;
    }
    size_t length = 1;
    for (const auto& e : *encodings) length = std::max(length, e.ids.size());
    Batch b{chunk.size(), length, std::vector<uint32_t>(chunk.size() * length),
            std::vector<uint32_t>(chunk.size() * length), std::vector<uint32_t>(chunk.size() * length)};
    for (size_t i = 0; i < chunk.size(); ++i) {
      const auto& e = (*encodings)[i];
      for (size_t t = 0; t < e.ids.size(); ++t) {
        b.ids[i * length + t] = static_cast<uint32_t>(e.ids[t]);
        b.types[i * length + t] = static_cast<uint32_t>(e.type_ids[t]);
        b.mask[i * length + t] = static_cast<uint32_t>(e.attention_mask[t]);
      }
    }
    korvane::bert::FloatMatrix vectors;
    const RunOptions run{options.threads};
    if (options.pooling == "cls") {
      auto first = encoder->first_token_state(b.input(), run);
      if (!first) {
        std::fprintf(stderr, "forward: %s\n", first.error().message.c_str());
        return 1;
      }
      vectors = std::move(*first);
    } else {
      auto states = encoder->last_hidden_state(b.input(), run);
      if (!states) {
        std::fprintf(stderr, "forward: %s\n", states.error().message.c_str());
        return 1;
      }
      auto mean = korvane::bert::mean_pooling(*states, b.mask);
      if (!mean) return 1;
      vectors = std::move(*mean);
    }
    korvane::bert::l2_normalize_rows(vectors);
    for (size_t r = 0; r < vectors.rows; ++r) {
      const auto row = vectors.row(r);
      embeddings.push_back(std::vector<float>(row.begin(), row.end()));
    }
  }
  const nlohmann::json out = {{"pooling", options.pooling}, {"embeddings", embeddings}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_encoder [--models DIR] [--batch N] [--rounds N] [--threads N]\n"
               "       bench_encoder --dump TEXTS.json --model DIR [--tokenizer FILE] [--pooling mean|cls]\n"
               "                     [--threads N] [--max-length N]\n"
               "       bench_encoder --single DIR [--batch N] [--lengths L,...] [--thread-counts T,...] [--rounds N]\n"
               "       bench_encoder --split DIR [--batch N] [--lengths L,...] [--rounds N]\n"
               "       bench_encoder --serve DIR   (lines \"TEXTS LENGTH THREADS\" on standard input)\n");
  return 2;
}

// --serve: passes on request, for a driver that interleaves them with other libraries'
// (batch_throughput.py). Each line "TEXTS LENGTH THREADS" on standard input runs one
// forward pass (every position) of TEXTS texts of LENGTH tokens (the ids of --single) on
// THREADS threads and answers with its milliseconds on a line of its own.
int serve(const fs::path& dir) {
  auto encoder = BertEncoder::load_directory(dir);
  if (!encoder) {
    std::fprintf(stderr, "cannot load %s: %s\n", dir.c_str(), encoder.error().message.c_str());
    return 1;
  }
  size_t texts = 0, length = 0, threads = 0;
  while (std::scanf("%zu %zu %zu", &texts, &length, &threads) == 3) {
    if (texts == 0 || length == 0 || threads == 0) return usage();
    std::vector<uint32_t> ids;
    for (size_t t = 0; t < texts; ++t) {
      const std::vector<uint32_t> one = single_text_ids(length);
      ids.insert(ids.end(), one.begin(), one.end());
    }
    const EncoderInput input{texts, length, ids, {}, {}};
    const auto start = std::chrono::steady_clock::now();
    if (!encoder->last_hidden_state(input, RunOptions{threads})) std::abort();
    std::printf("%.4f\n", 1e3 * seconds_since(start));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path models;
  size_t batch_size = 0;  // 32 by default, 1 for --single and --split
  int rounds = 5;
  size_t threads = korvane::bert::available_cpus();
  DumpOptions dump;
  fs::path single, split, served;
  std::vector<size_t> lengths{16, 64, 256, 512}, thread_counts{1, 2, 4, 8};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--dump") {
      dump.texts = argv[++i];
    } else if (arg == "--model") {
      dump.model = argv[++i];
    } else if (arg == "--tokenizer") {
      dump.tokenizer = argv[++i];
    } else if (arg == "--pooling") {
      dump.pooling = argv[++i];
      if (dump.pooling != "mean" && dump.pooling != "cls") return usage();
    } else if (arg == "--single") {
      single = argv[++i];
    } else if (arg == "--split") {
      split = argv[++i];
    } else if (arg == "--serve") {
      served = argv[++i];
    } else if (arg == "--lengths") {
      lengths = korvane::bench::parse_list(argv[++i]);
    } else if (arg == "--thread-counts") {
      thread_counts = korvane::bench::parse_list(argv[++i]);
    } else if (arg == "--models") {
      models = argv[++i];
    } else if (arg == "--batch") {
      batch_size = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--rounds") {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--threads") {
      threads = std::strtoul(argv[++i], nullptr, 10);
      dump.threads = threads;
    } else if (arg == "--max-length") {
      dump.max_length = std::strtoul(argv[++i], nullptr, 10);
      if (dump.max_length == 0) return usage();
    } else {
      return usage();
    }
  }
  if (!served.empty()) return serve(served);
  if (!single.empty() || !split.empty()) {
    if (rounds <= 0 || lengths.empty() || thread_counts.empty()) return usage();
    const size_t texts = batch_size == 0 ? 1 : batch_size;
    return single.empty() ? time_split(split, lengths, texts, rounds)
                          : single_text(single, lengths, thread_counts, rounds, texts);
  }
  if (batch_size == 0) batch_size = 32;
  if (!dump.texts.empty() || !dump.model.empty()) {
    if (dump.texts.empty() || dump.model.empty()) return usage();
    dump.batch = batch_size;
    return dump_embeddings(dump);
  }
  if (rounds <= 0 || threads == 0) return usage();

  fs::path temp;
  if (models.empty()) {
    temp = fs::temp_directory_path() / ("korvane-bench-encoder-" + std::to_string(::getpid()));
    models = temp;
    std::printf("writing random-weight models to %s\n", temp.c_str());
  }
  bool ok = !temp.empty() ? write_random_model(kEmbedder, models / kEmbedder.directory) &&
                                write_random_model(kCrossEncoder, models / kCrossEncoder.directory)
                          : true;
  std::printf("cores available: %zu; kernels: %s\n", korvane::bert::available_cpus(),
              korvane::bert::kernel_set_name(korvane::bert::active_kernel_set()));
  ok = ok && bench_shape(kEmbedder, models / kEmbedder.directory, batch_size, rounds, threads) &&
       bench_shape(kCrossEncoder, models / kCrossEncoder.directory, batch_size, rounds, threads);
  if (!temp.empty()) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
  }
  return ok ? 0 : 1;
}
