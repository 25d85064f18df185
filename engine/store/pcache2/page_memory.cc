/*
 * Keeps the process-wide page allocator as an atomic pointer that starts at the system heap, so
 * any thread can read it while set_page_allocator swaps it.
 */
#include "engine/store/pcache2/page_memory.h"

#include <atomic>
#include <new>

namespace korvane::pcache2 {

namespace {

void* system_allocate(size_t size) {
  // The nothrow form returns null instead of throwing; system_release must use the same alignment
  // to give the block back.
  return ::operator new(size, std::align_val_t{kPageAlignment}, std::nothrow);
}

void system_release(void* block) { ::operator delete(block, std::align_val_t{kPageAlignment}); }

constexpr PageAllocator kSystemAllocator{system_allocate, system_release};

std::atomic<const PageAllocator*> current{&kSystemAllocator};

}  // namespace

const PageAllocator& system_page_allocator() { return kSystemAllocator; }

const PageAllocator& page_allocator() { return *current.load(std::memory_order_acquire); }

const PageAllocator* set_page_allocator(const PageAllocator* allocator) {
  // Null maps to the system heap, so the stored pointer is never null.
  return current.exchange(allocator ? allocator : &kSystemAllocator, std::memory_order_acq_rel);
}

}  // namespace korvane::pcache2
