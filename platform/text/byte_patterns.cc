#include "platform/text/byte_patterns.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KORVANE_BYTE_PATTERNS_X86 1
#endif

namespace korvane::text {

namespace {

constexpr size_t kMostAnchored = 16;
constexpr unsigned kWindowHashBits = 16;

// The hash of the `width` (1 to 4) bytes that end at `end`: four bytes are read from
// end - 4, which the caller guarantees to be readable, and the first 4 - width dropped.
unsigned window_hash(const unsigned char* end, size_t width) {
  uint32_t value = 0;
  std::memcpy(&value, end - 4, 4);
  value = __builtin_bswap32(value);  // the last byte lowest, whatever the byte order
  if (width < 4) value &= (uint32_t{1} << (8 * width)) - 1;
  return static_cast<unsigned>((value * 2654435761u) >> (32 - kWindowHashBits));
}

// window_hash of the last `width` bytes of a short text.
unsigned short_window_hash(std::string_view text, size_t width) {
  unsigned char padded[4] = {0, 0, 0, 0};
  std::memcpy(padded + 4 - width, text.data() + text.size() - width, width);
  return window_hash(padded + 4, width);
}

#if defined(KORVANE_BYTE_PATTERNS_X86)
// Both compare every pattern's first and last bytes at 16 or 32 starts at once, from
// `from`, for as long as the last bytes of the longest pattern stay within the text; at the
// first start where some pattern's two bytes agree, `confirm` says how long a pattern
// occurs there (0 when none does). The start and the length found, or where they stopped
// looking (length 0).
template <class Confirm>
std::pair<size_t, size_t> anchored_sse2(std::string_view text, const std::vector<std::string>& patterns,
                                        size_t longest, size_t from, const Confirm& confirm) {
  __m128i firsts[kMostAnchored], lasts[kMostAnchored];
  size_t offsets[kMostAnchored];
  const size_t count = patterns.size();
  for (size_t j = 0; j < count; ++j) {
    firsts[j] = _mm_set1_epi8(patterns[j].front());
    lasts[j] = _mm_set1_epi8(patterns[j].back());
    offsets[j] = patterns[j].size() - 1;
  }
  size_t i = from;
  for (; i + 16 + longest - 1 <= text.size(); i += 16) {
    const char* at = text.data() + i;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    unsigned mask = 0;
    for (size_t j = 0; j < count; ++j) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + offsets[j]));
      mask |= static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, firsts[j]), _mm_cmpeq_epi8(b, lasts[j]))));
    }
    while (mask != 0) {
      const size_t start = i + static_cast<size_t>(__builtin_ctz(mask));
      if (const size_t length = confirm(start)) return {start, length};
      mask &= mask - 1;
    }
  }
  return {i, 0};
}

template <class Confirm>
__attribute__((target("avx2"))) std::pair<size_t, size_t> anchored_avx2(std::string_view text,
                                                                         const std::vector<std::string>& patterns,
                                                                         size_t longest, size_t from,
                                                                         const Confirm& confirm) {
  __m256i firsts[kMostAnchored], lasts[kMostAnchored];
  size_t offsets[kMostAnchored];
  const size_t count = patterns.size();
  for (size_t j = 0; j < count; ++j) {
    firsts[j] = _mm256_set1_epi8(patterns[j].front());
    lasts[j] = _mm256_set1_epi8(patterns[j].back());
    offsets[j] = patterns[j].size() - 1;
  }
  size_t i = from;
  for (; i + 32 + longest - 1 <= text.size(); i += 32) {
    const char* at = text.data() + i;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    unsigned mask = 0;
    for (size_t j = 0; j < count; ++j) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + offsets[j]));
      mask |= static_cast<unsigned>(
          _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, firsts[j]), _mm256_cmpeq_epi8(b, lasts[j]))));
    }
    while (mask != 0) {
      const size_t start = i + static_cast<size_t>(__builtin_ctz(mask));
      if (const size_t length = confirm(start)) return {start, length};
      mask &= mask - 1;
    }
  }
  return {i, 0};
}

bool has_avx2() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}
#endif

}  // namespace

BytePatterns::BytePatterns(std::vector<std::string> patterns) {
  std::erase_if(patterns, [](const std::string& p) { return p.empty(); });
  std::sort(patterns.begin(), patterns.end());
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
  std::stable_sort(patterns.begin(), patterns.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  patterns_ = std::move(patterns);
  if (patterns_.empty()) return;
  longest_ = patterns_.front().size();
  shortest_ = patterns_.back().size();
  if (patterns_.size() > kMostAnchored) {
    window_ = std::min<size_t>(4, shortest_);
    window_bits_.assign((size_t{1} << kWindowHashBits) / 64, 0);
    for (size_t i = 0; i < patterns_.size(); ++i) {
      const unsigned h = short_window_hash(patterns_[i], window_);
      window_bits_[h / 64] |= 1ULL << (h % 64);
      by_window_[h].push_back(i);
    }
  }
}

std::optional<BytePatterns::Match> BytePatterns::find(std::string_view text, size_t from, Cost* cost) const {
  if (patterns_.empty() || from > text.size() || text.size() - from < shortest_) return std::nullopt;
  return patterns_.size() > kMostAnchored ? find_by_windows(text, from, cost) : find_by_anchors(text, from, cost);
}

size_t BytePatterns::longest_at(std::string_view text, size_t at) const {
  const char* here = text.data() + at;
  for (const std::string& p : patterns_) {  // longest first
    if (p.size() > text.size() - at || here[p.size() - 1] != p.back() || here[0] != p.front()) continue;
    if (std::memcmp(here, p.data(), p.size()) == 0) return p.size();
  }
  return 0;
}

std::optional<BytePatterns::Match> BytePatterns::find_by_anchors(std::string_view text, size_t from,
                                                                 Cost* cost) const {
  size_t at = from;
  const auto found = [&](size_t start, size_t length) {
    if (cost != nullptr) cost->examined += start + 1 - from;
    return Match{start, length};
  };
#if defined(KORVANE_BYTE_PATTERNS_X86)
  const auto confirm = [&](size_t start) { return longest_at(text, start); };
  const auto [stopped, vector_length] = has_avx2() ? anchored_avx2(text, patterns_, longest_, from, confirm)
                                                   : anchored_sse2(text, patterns_, longest_, from, confirm);
  if (vector_length != 0) return found(stopped, vector_length);
  at = stopped;
#endif
  // The last starts, too close to the end for a vector load, one by one.
  for (; at + shortest_ <= text.size(); ++at) {
    if (const size_t length = longest_at(text, at)) return found(at, length);
  }
  if (cost != nullptr) cost->examined += text.size() - from;
  return std::nullopt;
}

std::optional<BytePatterns::Match> BytePatterns::find_by_windows(std::string_view text, size_t from,
                                                                 Cost* cost) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::optional<Match> best;
  // Every pattern of the hash `h` that ends at `end` and starts at or after `from`.
  const auto try_end = [&](size_t end, unsigned h) {
    const auto candidates = by_window_.find(h);
    if (candidates == by_window_.end()) return;
    for (size_t i : candidates->second) {
      const std::string& p = patterns_[i];
      if (p.size() > end - from || std::memcmp(bytes + end - p.size(), p.data(), p.size()) != 0) continue;
      const Match match{end - p.size(), p.size()};
      if (!best || match.start < best->start || (match.start == best->start && match.length > best->length)) {
        best = match;
      }
    }
  };
  const auto listed = [&](unsigned h) { return (window_bits_[h / 64] >> (h % 64) & 1ULL) != 0; };
  size_t end = from + shortest_;
  // Once one occurrence is found, only those ending within the longest pattern's length of
  // its start can start as early.
  for (; end <= text.size() && (!best || end <= best->start + longest_); ++end) {
    const unsigned h = end < 4 ? short_window_hash(text.substr(0, end), window_) : window_hash(bytes + end, window_);
    if (listed(h)) try_end(end, h);
  }
  if (cost != nullptr) cost->examined += end - from;
  return best;
}

std::string BytePatterns::replace_all(std::string_view text, std::string_view with, Cost* cost) const {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (auto match = find(text, at, cost)) {
    out.append(text.substr(at, match->start - at)).append(with);
    at = match->end();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace korvane::text
