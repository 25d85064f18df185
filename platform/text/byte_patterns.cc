#include "platform/text/byte_patterns.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>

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

// The start of the first occurrence of `pattern` that starts in [from, limit), or npos.
size_t anchored_scalar(std::string_view text, std::string_view pattern, size_t from, size_t limit) {
  const size_t end = std::min(text.size(), limit + pattern.size() - 1);
  const void* found = ::memmem(text.data() + from, end - from, pattern.data(), pattern.size());
  return found == nullptr ? std::string_view::npos : static_cast<const char*>(found) - text.data();
}

#if defined(KORVANE_BYTE_PATTERNS_X86)
// Both compare a pattern's first and last bytes at 16 or 32 starts at once, for the starts
// before `limit`, and leave the last few starts to memmem.
size_t anchored_sse2(std::string_view text, std::string_view pattern, size_t limit) {
  const size_t last = pattern.size() - 1;
  const __m128i first_byte = _mm_set1_epi8(pattern.front());
  const __m128i last_byte = _mm_set1_epi8(pattern.back());
  size_t i = 0;
  for (; i + 16 <= limit && i + last + 16 <= text.size(); i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + last));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_byte), _mm_cmpeq_epi8(b, last_byte))));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(text.data() + at, pattern.data(), pattern.size()) == 0) return at;
      mask &= mask - 1;
    }
  }
  return i >= limit ? std::string_view::npos : anchored_scalar(text, pattern, i, limit);
}

__attribute__((target("avx2"))) size_t anchored_avx2(std::string_view text, std::string_view pattern,
                                                      size_t limit) {
  const size_t last = pattern.size() - 1;
  const __m256i first_byte = _mm256_set1_epi8(pattern.front());
  const __m256i last_byte = _mm256_set1_epi8(pattern.back());
  size_t i = 0;
  for (; i + 32 <= limit && i + last + 32 <= text.size(); i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i + last));
    unsigned mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first_byte), _mm256_cmpeq_epi8(b, last_byte))));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(text.data() + at, pattern.data(), pattern.size()) == 0) return at;
      mask &= mask - 1;
    }
  }
  return i >= limit ? std::string_view::npos : anchored_scalar(text, pattern, i, limit);
}

bool has_avx2() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}
#endif

// The start of the first occurrence of `pattern` that starts before `limit`, or npos.
size_t first_start(std::string_view text, std::string_view pattern, size_t limit) {
  if (text.size() < pattern.size()) return std::string_view::npos;
  limit = std::min(limit, text.size() - pattern.size() + 1);
  if (limit == 0) return std::string_view::npos;
#if defined(KORVANE_BYTE_PATTERNS_X86)
  if (pattern.size() >= 2) return has_avx2() ? anchored_avx2(text, pattern, limit) : anchored_sse2(text, pattern, limit);
#endif
  return anchored_scalar(text, pattern, 0, limit);
}

}  // namespace

BytePatterns::BytePatterns(std::vector<std::string> patterns) {
  std::erase_if(patterns, [](const std::string& p) { return p.empty(); });
  std::sort(patterns.begin(), patterns.end());
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
  patterns_ = std::move(patterns);
  if (patterns_.empty()) return;
  longest_ = shortest_ = patterns_.front().size();
  for (const std::string& p : patterns_) {
    longest_ = std::max(longest_, p.size());
    shortest_ = std::min(shortest_, p.size());
  }
  if (patterns_.size() > kMostAnchored) {
    window_ = std::min<size_t>(4, shortest_);
    window_bits_.assign((size_t{1} << kWindowHashBits) / 64, 0);
    for (size_t i = 0; i < patterns_.size(); ++i) {
      const std::string& p = patterns_[i];
      const unsigned h = short_window_hash(p, window_);
      window_bits_[h / 64] |= 1ULL << (h % 64);
      by_window_[h].push_back(i);
    }
  }
  std::map<size_t, std::unordered_set<std::string_view>, std::greater<>> lengths;
  for (const std::string& p : patterns_) lengths[p.size()].insert(p);
  by_length_.assign(lengths.begin(), lengths.end());
}

std::optional<size_t> BytePatterns::first_end(std::string_view text) const {
  if (patterns_.empty() || text.size() < shortest_) return std::nullopt;
  return patterns_.size() > kMostAnchored ? first_end_by_windows(text) : first_end_by_anchors(text);
}

std::optional<size_t> BytePatterns::first_end_by_anchors(std::string_view text) const {
  std::optional<size_t> best;
  for (const std::string& p : patterns_) {
    // Only an occurrence that ends before the best one so far can replace it.
    const size_t limit = best ? (*best > p.size() ? *best - p.size() : 0) : text.size();
    if (limit == 0) continue;
    const size_t at = first_start(text, p, limit);
    if (at != std::string_view::npos) best = at + p.size();
  }
  return best;
}

std::optional<size_t> BytePatterns::first_end_by_windows(std::string_view text) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto matches_at = [&](size_t end, unsigned h) {
    const auto candidates = by_window_.find(h);
    if (candidates == by_window_.end()) return false;
    for (size_t i : candidates->second) {
      const std::string& p = patterns_[i];
      if (p.size() <= end && std::memcmp(bytes + end - p.size(), p.data(), p.size()) == 0) return true;
    }
    return false;
  };
  const auto listed = [&](unsigned h) { return (window_bits_[h / 64] >> (h % 64) & 1ULL) != 0; };
  size_t end = shortest_;
  for (; end < 4 && end <= text.size(); ++end) {  // too close to the start for a 4-byte read
    const unsigned h = short_window_hash(text.substr(0, end), window_);
    if (listed(h) && matches_at(end, h)) return end;
  }
  for (; end <= text.size(); ++end) {
    const unsigned h = window_hash(bytes + end, window_);
    if (listed(h) && matches_at(end, h)) return end;
  }
  return std::nullopt;
}

std::string BytePatterns::replace_all(std::string_view text, std::string_view with) const {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t matched = 0;
    for (const auto& [length, set] : by_length_) {
      if (length <= text.size() - at && set.contains(text.substr(at, length))) {
        matched = length;
        break;
      }
    }
    if (matched == 0) {
      out.push_back(text[at++]);
      continue;
    }
    out.append(with);
    at += matched;
  }
  return out;
}

}  // namespace korvane::text
