/*
 * Maps and unmaps private anonymous read-write pages, rounding each size up to whole pages the
 * same way for both calls, so an unmap covers exactly what was mapped.
 */
#include "platform/memory/page_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

namespace korvane::memory {

namespace {

size_t whole_pages(size_t bytes) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Example: with 4096-byte pages, 5000 bytes rounds up to 8192.
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* map_pages(size_t bytes) {
  void* pages = ::mmap(nullptr, whole_pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}

void unmap_pages(void* pages, size_t bytes) {
  if (pages != nullptr) (void)::munmap(pages, whole_pages(bytes));
}

}  // namespace korvane::memory
