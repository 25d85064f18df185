// Vectors whose large allocations take pages of their own: elements survive growth across
// the size where allocations move from the heap to pages of their own and back, and a
// vector grown one element at a time within a bound never takes more room than the bound.
#include "platform/memory/page_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace korvane::memory {
namespace {

TEST(PageVector, KeepsItsElementsAcrossTheMappedSize) {
  PageVector<uint64_t> values;
  const size_t past_mapped = 3 * kMappedBytes / sizeof(uint64_t);
  for (uint64_t i = 0; i < past_mapped; ++i) values.push_back(i * 2654435761u);
  for (uint64_t i = 0; i < past_mapped; ++i) ASSERT_EQ(values[i], i * 2654435761u);
  values.resize(10);
  values.shrink_to_fit();  // back below the mapped size
  for (uint64_t i = 0; i < 10; ++i) ASSERT_EQ(values[i], i * 2654435761u);
}

TEST(PageVector, GrowsWithinItsBound) {
  struct Case {
    size_t most;
    size_t pushed;
    size_t most_capacity;
  };
  const Case cases[] = {
      {5000, 5000, 5000},    // doubling would take 8192
      {1 << 20, 3000, 4096},  // far from the bound: doubling
      {100, 100, 100},        // below the first step
      {10, 25, 25},           // past the bound: one more at a time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.most);
    PageVector<int64_t> values;
    for (size_t i = 0; i < c.pushed; ++i) {
      reserve_one_more(values, c.most);
      values.push_back(static_cast<int64_t>(i));
    }
    EXPECT_EQ(values.size(), c.pushed);
    EXPECT_LE(values.capacity(), c.most_capacity);
  }
}

}  // namespace
}  // namespace korvane::memory
