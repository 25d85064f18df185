// Where the page cache gets the memory of its pages: a replaceable allocator, so tests can
// make an allocation fail and watch the cache report "no page" instead of ending the process.
#pragma once

#include <cstddef>

namespace korvane::pcache2 {

// `allocate` returns a block of `size` bytes aligned to 16, or null when there is no memory;
// `release` gives back a block `allocate` returned.
struct PageAllocator {
  void* (*allocate)(size_t size);
  void (*release)(void* block);
};

inline constexpr size_t kPageAlignment = 16;

// The system heap (aligned operator new, without throwing).
const PageAllocator& system_page_allocator();

// The allocator used for pages created from now on; the system heap by default.
const PageAllocator& page_allocator();

// Replaces the allocator (the object must outlive every page it allocates; each page is
// freed by the allocator that made it). Returns the previous one. Passing null restores
// the system heap.
const PageAllocator* set_page_allocator(const PageAllocator* allocator);

}  // namespace korvane::pcache2
