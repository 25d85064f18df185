// The SciFact documents and queries, read in place, for benchmarks that need realistic
// English text. The data folder is KORVANE_SHARED_DIR, else "shared" beside the checkout.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::bench {

inline std::filesystem::path scifact_dir() {
  if (const char* env = std::getenv("KORVANE_SHARED_DIR")) return std::filesystem::path(env) / "data/scifact";
  return std::filesystem::path(KORVANE_SOURCE_DIR).parent_path() / "shared/data/scifact";
}

// The "text" field (title first when present) of every line of a JSON-lines file; exits
// with a message when the file cannot be read.
inline std::vector<std::string> read_scifact_texts(const std::string& file_name) {
  const auto path = scifact_dir() / file_name;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s (set KORVANE_SHARED_DIR to the shared data folder)\n", path.c_str());
    std::exit(2);
  }
  std::vector<std::string> texts;
  std::string line;
  while (std::getline(in, line)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.contains("text")) continue;
    std::string text = doc.value("title", "");
    if (!text.empty()) text += ". ";
    text += doc["text"].get<std::string>();
    texts.push_back(std::move(text));
  }
  return texts;
}

// Node bodies: one JSON object per document, {"n": i, "text": ...}. With `ascii_only`
// every non-ASCII character is escaped, as Python's json.dumps writes by default.
inline std::vector<std::string> scifact_bodies(bool ascii_only = false) {
  std::vector<std::string> bodies;
  size_t i = 0;
  for (auto& text : read_scifact_texts("corpus.jsonl")) {
    bodies.push_back(nlohmann::json{{"text", std::move(text)}, {"n", i++}}.dump(-1, ' ', ascii_only));
  }
  return bodies;
}

}  // namespace korvane::bench
