/*
 * Implements one SQLite page cache: every page lives in a hash map from page number to an owned
 * record, and the numbers of unpinned pages sit in a second hash set, both guarded by one mutex.
 * fetch pins or creates a page, unpin either frees a page or lists it as evictable, rekey moves a
 * page to a new number, and truncate and shrink drop pages in bulk. Records come from the
 * process-wide page allocator and go back to the one that made them. Both tables hash keys through
 * mix with a seed drawn per cache.
 */
#include "engine/store/pcache2/page_cache.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <random>

namespace korvane::pcache2 {

namespace {

// Scrambles a 64-bit value in four steps: it adds a constant, then twice xors in its own high bits
// and multiplies, and finally xors in its high bits once more.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Drawn once per process: 64 bits from two random_device reads, or the steady clock's tick count
// when random_device throws. The function-local static keeps the first call's value for every
// later call.
uint64_t process_seed() {
  static const uint64_t seed = [] {
    try {
      std::random_device device;
      return (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
  }();
  return seed;
}

// Each call mixes a fresh counter value into the process seed, so caches made in one process get
// different seeds; relaxed ordering is enough because only the counter value matters, not its
// order against other memory.
uint64_t next_cache_seed() {
  static std::atomic<uint64_t> counter{0};
  return mix(process_seed() ^ mix(counter.fetch_add(1, std::memory_order_relaxed)));
}

// Null passes through untouched so the caller sees the failed allocation; only a block that was
// obtained is cleared.
void* zeroed_block(const PageAllocator& allocator, size_t size) {
  void* block = allocator.allocate(size);
  if (block) std::memset(block, 0, size);
  return block;
}

// Valid because header is the first member of the standard-layout PageRecord, so the pointer
// SQLite holds is also the record's address.
PageRecord* record_of(sqlite3_pcache_page* page) { return reinterpret_cast<PageRecord*>(page); }

}  // namespace

// Frees the two buffers and the record through the allocator stored in the record, not the current
// one, so pages made before a set_page_allocator call go back where they came from. The allocator
// pointer is read before the destructor runs because the record's own memory is released last.
void PageRecordDeleter::operator()(PageRecord* record) const noexcept {
  if (!record) return;
  const PageAllocator* allocator = record->allocator;
  if (record->header.pBuf) allocator->release(record->header.pBuf);
  if (record->header.pExtra) allocator->release(record->header.pExtra);
  record->~PageRecord();
  allocator->release(record);
}

size_t SeededHash::operator()(uint32_t key) const noexcept { return static_cast<size_t>(mix(seed ^ key)); }

// The record is built in allocator memory with placement new and handed to OwnedPage at once, so
// each early return below frees whatever was already obtained. A negative page_size gives an empty
// buffer, and extra_size is raised to at least 1: extra_size 0 gives a 1-byte pExtra.
OwnedPage allocate_page(int page_size, int extra_size, uint32_t key) {
  const PageAllocator& allocator = page_allocator();
  void* storage = allocator.allocate(sizeof(PageRecord));
  if (!storage) return nullptr;
  OwnedPage record(new (storage) PageRecord{});
  record->allocator = &allocator;
  record->page_size = page_size;
  record->extra_size = extra_size < 1 ? 1 : extra_size;
  record->key = key;
  record->pinned = true;
  record->header.pBuf = zeroed_block(allocator, static_cast<size_t>(page_size < 0 ? 0 : page_size));
  if (!record->header.pBuf) return nullptr;
  record->header.pExtra = zeroed_block(allocator, static_cast<size_t>(record->extra_size));
  if (!record->header.pExtra) return nullptr;
  return record;
}

PageCache::PageCache(int page_size, int extra_size, bool purgeable) : state_(next_cache_seed()) {
  state_.page_size = page_size;
  state_.extra_size = extra_size;
  state_.purgeable = purgeable;
}

void PageCache::set_max_pages(int max_pages) {
  std::lock_guard lock(mutex_);
  state_.max_pages = max_pages;
}

int PageCache::page_count() {
  std::lock_guard lock(mutex_);
  size_t n = state_.pages.size();
  return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// Runs only for purgeable caches with a positive limit. It removes unpinned pages, in whatever
// order the set yields them, until there is room for one more page or none is left unpinned;
// pinned pages are never taken, so the cache can grow past max_pages. Example: max_pages 3 with 3
// pages, 1 of them unpinned, evicts that one and stops at 2.
void PageCache::evict_for_new_page(State& state) {
  if (!state.purgeable || state.max_pages <= 0) return;
  const size_t limit = static_cast<size_t>(state.max_pages);
  while (state.pages.size() >= limit && !state.unpinned.empty()) {
    auto first = state.unpinned.begin();
    uint32_t victim = *first;
    state.unpinned.erase(first);
    state.pages.erase(victim);
  }
}

sqlite3_pcache_page* PageCache::fetch(uint32_t key, int create_flag) {
  std::lock_guard lock(mutex_);
  // A hit re-pins the page and takes it off the eviction list, whatever create_flag says.
  if (auto found = state_.pages.find(key); found != state_.pages.end()) {
    found->second->pinned = true;
    state_.unpinned.erase(key);
    return &found->second->header;
  }
  if (create_flag == 0) return nullptr;
  // Any nonzero create_flag creates. Eviction comes before the allocation so a full cache frees
  // room first, and it stands even when the allocation then fails.
  evict_for_new_page(state_);
  OwnedPage record = allocate_page(state_.page_size, state_.extra_size, key);
  if (!record) return nullptr;  // SQLite reports this as out of memory
  // Taken before the move: the record's address does not change when ownership passes to the map.
  sqlite3_pcache_page* page = &record->header;
  try {
    state_.pages.insert_or_assign(key, std::move(record));
  } catch (...) {
    return nullptr;  // the map could not grow; `record` still owns the page and frees it
  }
  return page;
}

void PageCache::unpin(sqlite3_pcache_page* page, bool discard) {
  if (!page) return;
  std::lock_guard lock(mutex_);
  // The key comes from the record, not from SQLite, which is why rekey keeps the record's key
  // current.
  const uint32_t key = record_of(page)->key;
  // Discarding frees the page whether or not it was listed as unpinned.
  if (discard) {
    state_.pages.erase(key);
    state_.unpinned.erase(key);
    return;
  }
  auto found = state_.pages.find(key);
  if (found == state_.pages.end()) return;
  try {
    // The set is updated before the flag, so a failed insert leaves pinned true, matching a page
    // that is not in the set.
    state_.unpinned.insert(key);
  } catch (...) {
    return;  // no room to list it: the page stays pinned (kept, just never evicted)
  }
  found->second->pinned = false;
}

// Finds the page by old_key alone. The map node is extracted and relabelled, so the same record,
// and the address SQLite holds, survive the move; the record's own key changes too so later unpin
// calls find it. Any page already under new_key is freed first.
void PageCache::rekey(sqlite3_pcache_page* page, uint32_t old_key, uint32_t new_key) {
  (void)page;
  std::lock_guard lock(mutex_);
  auto moved = state_.pages.extract(old_key);
  if (!moved.empty()) {
    moved.key() = new_key;
    moved.mapped()->key = new_key;
    state_.pages.erase(new_key);
    state_.unpinned.erase(new_key);
    // The map held this node a moment ago, so putting it back never needs more buckets;
    // should it fail anyway, the page SQLite holds is leaked rather than freed under it.
    try {
      state_.pages.insert(std::move(moved));
    } catch (...) {
      if (!moved.empty()) (void)moved.mapped().release();
    }
  }
  // The unpinned mark follows the page: a page listed under old_key is listed under new_key
  // afterwards.
  if (state_.unpinned.erase(old_key) > 0) {
    try {
      state_.unpinned.insert(new_key);
    } catch (...) {
      // no room to list it: the page stays in the cache, just never evicted
    }
  }
}

// Walks the whole map; erase returns the next iterator, so the loop goes on from there. Example:
// limit 5 removes pages 5, 6 and up and keeps 1 to 4.
void PageCache::truncate(uint32_t limit) {
  std::lock_guard lock(mutex_);
  for (auto it = state_.pages.begin(); it != state_.pages.end();) {
    if (it->first >= limit) {
      state_.unpinned.erase(it->first);
      it = state_.pages.erase(it);
    } else {
      ++it;
    }
  }
}

void PageCache::shrink() {
  std::lock_guard lock(mutex_);
  // Erasing each listed key frees its page through the deleter; the set itself is cleared only
  // after the loop, since the loop iterates it.
  for (uint32_t key : state_.unpinned) state_.pages.erase(key);
  state_.unpinned.clear();
}

}  // namespace korvane::pcache2
