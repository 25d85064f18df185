// One page-cache instance: pages in a hash map keyed by page number, the unpinned page
// numbers in a hash set, one mutex around both. A full cache evicts whichever unpinned page
// the set yields first; there is no recency order to maintain.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "engine/store/pcache2/page_memory.h"

namespace korvane::pcache2 {

// A page handed to SQLite: SQLite's page header first (SQLite holds a pointer to it), then
// what the cache owns. The buffers are zero-filled and 16-byte aligned.
struct PageRecord {
  sqlite3_pcache_page header{};  // pBuf: page_size bytes; pExtra: extra_size bytes (at least 1)
  const PageAllocator* allocator = nullptr;
  int page_size = 0;
  int extra_size = 0;
  uint32_t key = 0;
  bool pinned = false;
};

struct PageRecordDeleter {
  void operator()(PageRecord* record) const noexcept;
};
using OwnedPage = std::unique_ptr<PageRecord, PageRecordDeleter>;

// Hashing seeded at random per cache, so page numbers cannot be chosen to collide.
struct SeededHash {
  uint64_t seed = 0;
  size_t operator()(uint32_t key) const noexcept;
};

class PageCache {
 public:
  PageCache(int page_size, int extra_size, bool purgeable);
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  void set_max_pages(int max_pages);
  int page_count();
  // The page under `key`, pinned; when absent and `create_flag` is not 0, a new zero-filled
  // page (after evicting unpinned pages of a full purgeable cache). Null when absent and
  // not to be created, or when memory runs out.
  sqlite3_pcache_page* fetch(uint32_t key, int create_flag);
  void unpin(sqlite3_pcache_page* page, bool discard);
  void rekey(sqlite3_pcache_page* page, uint32_t old_key, uint32_t new_key);
  // Drops every page whose number is at least `limit`, pinned or not.
  void truncate(uint32_t limit);
  // Drops every unpinned page.
  void shrink();

 private:
  struct State {
    explicit State(uint64_t seed) : pages(0, SeededHash{seed}), unpinned(0, SeededHash{seed ^ 0x9e3779b97f4a7c15ULL}) {}
    std::unordered_map<uint32_t, OwnedPage, SeededHash> pages;
    std::unordered_set<uint32_t, SeededHash> unpinned;
    int page_size = 0;
    int extra_size = 0;
    bool purgeable = false;
    int max_pages = 0;
  };

  void evict_for_new_page(State& state);

  std::mutex mutex_;
  State state_;
};

// A new page record with zero-filled buffers, or null when an allocation fails.
OwnedPage allocate_page(int page_size, int extra_size, uint32_t key);

}  // namespace korvane::pcache2
