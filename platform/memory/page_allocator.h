// An allocator for large buffers that come and go (a search's working arrays): an
// allocation of kMappedBytes or more takes pages of its own from the system and gives them
// back when freed, so the memory never stays in the C library's arena of the thread that
// freed it (where a long-lived thread keeps it, and other threads cannot use it). Smaller
// allocations are the global operator new's. Allocation failure throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace korvane::memory {

inline constexpr size_t kMappedBytes = size_t{256} << 10;

// Pages of the system, `bytes` rounded up to whole pages; throws std::bad_alloc.
void* map_pages(size_t bytes);
void unmap_pages(void* pages, size_t bytes);

template <class T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() noexcept = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes >= kMappedBytes) return static_cast<T*>(map_pages(bytes));
    return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes >= kMappedBytes) {
      unmap_pages(p, bytes);
    } else {
      ::operator delete(p, std::align_val_t{alignof(T)});
    }
  }

  template <class U>
  friend bool operator==(const PageAllocator&, const PageAllocator<U>&) noexcept {
    return true;
  }
};

template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

// Grows a full vector's capacity (doubling) but never past `most` elements unless the
// vector holds that many already.
template <class T>
[[gnu::noinline]] void grow_within(PageVector<T>& vector, size_t most) {
  size_t grown = vector.capacity() < 1024 ? 1024 : vector.capacity() * 2;
  if (grown > most) grown = most;
  if (grown <= vector.size()) grown = vector.size() + 1;
  vector.reserve(grown);
}

// Makes room for one more element: a buffer bounded by `most` elements then never takes
// more than their room.
template <class T>
inline void reserve_one_more(PageVector<T>& vector, size_t most) {
  if (vector.size() == vector.capacity()) [[unlikely]] grow_within(vector, most);
}

}  // namespace korvane::memory
