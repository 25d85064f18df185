// An agent's memory of many notes, made from the SciFact abstracts (read in place): each
// note holds one to four consecutive sentences of an abstract, 20 notes share a source,
// and the body is what Python's json.dumps({"text": ...}) writes. The abstracts are taken
// pass after pass, each pass in an order of its own and cut at other places, so a large
// corpus holds the same sentences again, and its short notes recur as exact copies (at
// 1,000,000 notes a one-sentence note recurs about five times), as an agent stores the
// same fact again. The queries are the SciFact claims, in turn.
//
// The same seed gives the same notes in the same order, one at a time (a million notes
// are never held at once).
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/write/write_items.h"
#include "scifact_corpus.h"

namespace korvane::bench {

inline constexpr size_t kNotesPerSource = 20;

// The sentences of a text: a break after ".", "?" or "!" followed by a blank and an
// upper-case letter or a digit.
inline std::vector<std::string> split_sentences(const std::string& text) {
  std::vector<std::string> sentences;
  size_t from = 0;
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const char c = text[i];
    if ((c != '.' && c != '?' && c != '!') || text[i + 1] != ' ') continue;
    const char next = text[i + 2];
    if (!((next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9'))) continue;
    sentences.push_back(text.substr(from, i + 1 - from));
    from = i + 2;
  }
  if (from < text.size()) sentences.push_back(text.substr(from));
  return sentences;
}

// The body json.dumps({"text": text}) writes: a blank after the colon, every non-ASCII
// character escaped.
inline std::string note_body(const std::string& text) {
  return "{\"text\": " + nlohmann::json(text).dump(-1, ' ', true) + "}";
}

// The abstracts' text alone (SciFact's "text" field), split into sentences.
inline std::vector<std::vector<std::string>> scifact_abstract_sentences() {
  std::vector<std::vector<std::string>> abstracts;
  const auto path = scifact_dir() / "corpus.jsonl";
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s (set KORVANE_SHARED_DIR to the shared data folder)\n", path.c_str());
    std::exit(2);
  }
  std::string line;
  while (std::getline(in, line)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.contains("text") || !doc["text"].is_string()) continue;
    auto sentences = split_sentences(doc["text"].get<std::string>());
    if (!sentences.empty()) abstracts.push_back(std::move(sentences));
  }
  return abstracts;
}

// The SciFact claims, the queries of the benchmarks.
inline std::vector<std::string> scifact_claims() {
  std::vector<std::string> claims;
  const auto path = scifact_dir() / "queries.jsonl";
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_discarded() && doc.contains("text") && doc["text"].is_string()) {
      claims.push_back(doc["text"].get<std::string>());
    }
  }
  if (claims.empty()) {
    std::fprintf(stderr, "cannot read the claims in %s\n", path.c_str());
    std::exit(2);
  }
  return claims;
}

struct Note {
  std::string logical_id;  // "note-<n>"
  std::string source_id;   // "src-<n / 20>"
  std::string text;
  std::string body;
};

// The notes, one by one.
class NoteCorpus {
 public:
  explicit NoteCorpus(uint64_t seed = 60) : rng_(seed), abstracts_(scifact_abstract_sentences()) {
    order_.resize(abstracts_.size());
    for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  }

  Note next() {
    while (pending_.empty()) cut_next_abstract();
    Note note;
    note.logical_id = "note-" + std::to_string(made_);
    note.source_id = source_of(made_);
    note.text = std::move(pending_.back());
    pending_.pop_back();
    note.body = note_body(note.text);
    ++made_;
    return note;
  }

  // The node write of the next note (kind "note").
  NodeWrite next_write() { return node_write(next()); }

  static NodeWrite node_write(const Note& note) {
    NodeWrite node;
    node.kind = "note";
    node.body = note.body;
    node.logical_id = note.logical_id;
    node.source_id = note.source_id;
    return node;
  }

  static std::string source_of(size_t note) { return "src-" + std::to_string(note / kNotesPerSource); }

  size_t made() const { return made_; }

 private:
  void cut_next_abstract() {
    if (at_ == 0) std::shuffle(order_.begin(), order_.end(), rng_);
    const std::vector<std::string>& sentences = abstracts_[order_[at_]];
    at_ = (at_ + 1) % order_.size();
    std::vector<std::string> notes;
    for (size_t from = 0; from < sentences.size();) {
      const size_t take = std::min<size_t>(1 + rng_() % 4, sentences.size() - from);
      std::string text = sentences[from];
      for (size_t i = 1; i < take; ++i) text += " " + sentences[from + i];
      notes.push_back(std::move(text));
      from += take;
    }
    pending_.assign(notes.rbegin(), notes.rend());  // taken from the back, in order
  }

  std::mt19937_64 rng_;
  std::vector<std::vector<std::string>> abstracts_;
  std::vector<size_t> order_;
  size_t at_ = 0;
  std::vector<std::string> pending_;
  size_t made_ = 0;
};

}  // namespace korvane::bench
