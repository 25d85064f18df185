// Agreement of the sentence embedder's vectors with vectors saved earlier, on every
// SciFact text: one text per embed call, and embed_batch over groups of 16 (the most a
// projection worker takes). Save the vectors of one build, change the encoder, then check
// the new build against them: the lowest cosine of each path is the figure.
//
//   bench_vector_agreement --model DIR --save OUT_DIR   [--count N]
//   bench_vector_agreement --model DIR --check OUT_DIR  [--count N]
//
// OUT_DIR receives single.f32 and batch.f32: the vectors in corpus order, 32-bit floats in
// the machine's byte order, one row of the model's width per text. The texts are the
// corpus documents as bench_embedder reads them (title, a blank, text).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedder/bge_embedder.h"
#include "scifact_corpus.h"

namespace {

namespace fs = std::filesystem;
using korvane::Vector;

constexpr size_t kBatch = 16;

std::vector<std::string> corpus_texts(size_t count) {
  std::ifstream in(korvane::bench::scifact_dir() / "corpus.jsonl");
  std::vector<std::string> texts;
  for (std::string line; texts.size() < count && std::getline(in, line);) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_object()) texts.push_back(doc.value("title", "") + " " + doc.value("text", ""));
  }
  return texts;
}

bool embed_all(const korvane::BgeEmbedder& embedder, const std::vector<std::string>& texts, bool batched,
               std::vector<Vector>& out) {
  out.clear();
  for (size_t start = 0; start < texts.size(); start += batched ? kBatch : 1) {
    if (!batched) {
      auto v = embedder.embed(texts[start]);
      if (!v) return false;
      out.push_back(std::move(*v));
      continue;
    }
    const size_t end = std::min(texts.size(), start + kBatch);
    std::vector<std::string_view> views(texts.begin() + static_cast<long>(start), texts.begin() + static_cast<long>(end));
    auto vs = embedder.embed_batch(views);
    if (!vs) return false;
    for (auto& v : *vs) out.push_back(std::move(v));
  }
  return true;
}

bool save(const fs::path& file, const std::vector<Vector>& vectors) {
  std::ofstream out(file, std::ios::binary);
  for (const Vector& v : vectors) out.write(reinterpret_cast<const char*>(v.data()), static_cast<long>(v.size() * 4));
  return static_cast<bool>(out);
}

std::vector<float> load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// Prints the lowest and mean cosine of `vectors` against the saved rows; true when every
// text reaches 0.9999.
bool report(const char* label, const std::vector<Vector>& vectors, const std::vector<float>& saved) {
  const size_t width = vectors.empty() ? 0 : vectors[0].size();
  if (saved.size() != vectors.size() * width) {
    std::printf("%-22s saved file holds %zu floats, expected %zu\n", label, saved.size(), vectors.size() * width);
    return false;
  }
  double lowest = 1.0, sum = 0.0;
  size_t below = 0, worst = 0;
  for (size_t i = 0; i < vectors.size(); ++i) {
    double dot = 0, a = 0, b = 0;
    for (size_t c = 0; c < width; ++c) {
      const double x = vectors[i][c], y = saved[i * width + c];
      dot += x * y;
      a += x * x;
      b += y * y;
    }
    const double cosine = dot / std::sqrt(a * b);
    sum += cosine;
    below += cosine < 0.9999;
    if (cosine < lowest) lowest = cosine, worst = i;
  }
  std::printf("%-22s %zu texts: lowest cosine %.7f (text %zu), mean %.9f, below 0.9999: %zu\n", label, vectors.size(),
              lowest, worst, sum / static_cast<double>(vectors.size()), below);
  return below == 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path model, save_dir, check_dir;
  size_t count = SIZE_MAX;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--model") model = argv[i + 1];
    else if (arg == "--save") save_dir = argv[i + 1];
    else if (arg == "--check") check_dir = argv[i + 1];
    else if (arg == "--count") count = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (model.empty() || save_dir.empty() == check_dir.empty()) {
    std::fprintf(stderr, "usage: bench_vector_agreement --model DIR (--save OUT_DIR | --check OUT_DIR) [--count N]\n");
    return 2;
  }
  const std::vector<std::string> texts = corpus_texts(count);
  if (texts.empty()) {
    std::fprintf(stderr, "no texts in %s (set KORVANE_SHARED_DIR to the shared folder)\n",
                 (korvane::bench::scifact_dir() / "corpus.jsonl").c_str());
    return 2;
  }
  korvane::loader::LoadedWeights weights{model / "config.json", model / "tokenizer.json", model / "model.safetensors", {}, 0};
  auto embedder = korvane::BgeEmbedder::from_weights_on_device(weights, korvane::ModelDevice::cpu());
  if (!embedder) {
    std::fprintf(stderr, "%s\n", embedder.error().message().c_str());
    return 1;
  }
  std::vector<Vector> single, batch;
  const auto start = std::chrono::steady_clock::now();
  if (!embed_all(**embedder, texts, false, single) || !embed_all(**embedder, texts, true, batch)) {
    std::fprintf(stderr, "embedding failed\n");
    return 1;
  }
  std::printf("%zu texts embedded singly and in batches of %zu in %.1f s\n", texts.size(), kBatch,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!save_dir.empty()) {
    fs::create_directories(save_dir);
    return save(save_dir / "single.f32", single) && save(save_dir / "batch.f32", batch) ? 0 : 1;
  }
  const bool ok_single = report("embed, one text", single, load(check_dir / "single.f32"));
  const bool ok_batch = report("embed_batch, groups", batch, load(check_dir / "batch.f32"));
  return ok_single && ok_batch ? 0 : 1;
}
