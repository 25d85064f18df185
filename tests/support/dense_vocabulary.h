// Words of a dense vocabulary, as a large one is, for the tests of what a full-text index
// keeps: words share long prefixes and many a word is another cut short. Each is "zq",
// some letters of a small alphabet, then "x": no word is a prefix of another, and no
// stemmer changes one. Every word is new.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

class DenseVocabulary {
 public:
  // Words of `shortest` to `shortest + spread - 1` letters of `letters` between "zq" and "x".
  DenseVocabulary(uint64_t seed, std::string_view letters, size_t shortest, size_t spread)
      : rng_(seed), letters_(letters), shortest_(shortest), spread_(spread) {}

  std::string word() {
    while (true) {
      std::string w = "zq";
      for (size_t n = shortest_ + rng_() % spread_; n > 0; --n) w.push_back(letters_[rng_() % letters_.size()]);
      w.push_back('x');
      if (issued_.insert(w).second) return w;
    }
  }

  // `n` new words, appended to `out`, as one text.
  std::string words(size_t n, std::vector<std::string>& out) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(word());
      text += (i == 0 ? "" : " ") + out.back();
    }
    return text;
  }

  const std::set<std::string>& issued() const { return issued_; }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::string letters_;
  size_t shortest_, spread_;
  std::set<std::string> issued_;
};

}  // namespace korvane::testing
