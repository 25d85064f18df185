/*
 * Adapts PageCache to SQLite's pluggable page-cache interface: each callback casts the opaque
 * sqlite3_pcache back to a PageCache and forwards the call, turning any exception into a null page
 * or a silent return. install_pcache2 first records whatever cache methods SQLite has at that
 * moment, then registers PCACHE2_METHODS; xInit and xShutdown only start and stop that recorded
 * cache.
 */
#include "engine/store/pcache2/pcache2_methods.h"

#include <new>

#include "engine/store/pcache2/page_cache.h"

namespace korvane::pcache2 {

namespace {

PageCache* cache_of(sqlite3_pcache* cache) { return reinterpret_cast<PageCache*>(cache); }

// SQLite's built-in cache, recorded by install_pcache2 before SQLite starts; only its start
// and stop are used.
sqlite3_pcache_methods2 builtin{};

// With nothing recorded, starting succeeds without doing anything.
int pcache_init(void*) { return builtin.xInit ? builtin.xInit(builtin.pArg) : SQLITE_OK; }

void pcache_shutdown(void*) {
  if (builtin.xShutdown) builtin.xShutdown(builtin.pArg);
}

sqlite3_pcache* pcache_create(int page_size, int extra_size, int purgeable) {
  try {
    // Any nonzero purgeable counts as true; a failed allocation becomes a null cache.
    return reinterpret_cast<sqlite3_pcache*>(new PageCache(page_size, extra_size, purgeable != 0));
  } catch (...) {
    return nullptr;
  }
}

void pcache_cachesize(sqlite3_pcache* cache, int max_pages) { cache_of(cache)->set_max_pages(max_pages); }

int pcache_pagecount(sqlite3_pcache* cache) { return cache_of(cache)->page_count(); }

sqlite3_pcache_page* pcache_fetch(sqlite3_pcache* cache, unsigned key, int create_flag) {
  try {
    return cache_of(cache)->fetch(key, create_flag);
  } catch (...) {
    return nullptr;
  }
}

void pcache_unpin(sqlite3_pcache* cache, sqlite3_pcache_page* page, int discard) {
  try {
    cache_of(cache)->unpin(page, discard != 0);
  } catch (...) {
  }
}

void pcache_rekey(sqlite3_pcache* cache, sqlite3_pcache_page* page, unsigned old_key, unsigned new_key) {
  try {
    cache_of(cache)->rekey(page, old_key, new_key);
  } catch (...) {
  }
}

void pcache_truncate(sqlite3_pcache* cache, unsigned limit) {
  try {
    cache_of(cache)->truncate(limit);
  } catch (...) {
  }
}

// Deleting the cache destroys its map, which frees every remaining page through its deleter.
void pcache_destroy(sqlite3_pcache* cache) { delete cache_of(cache); }

void pcache_shrink(sqlite3_pcache* cache) {
  try {
    cache_of(cache)->shrink();
  } catch (...) {
  }
}

}  // namespace

// Fields in struct order: version 1, no pArg, then the callbacks.
const sqlite3_pcache_methods2 PCACHE2_METHODS = {
    1,       nullptr,         pcache_init,  pcache_shutdown, pcache_create,   pcache_cachesize,
    pcache_pagecount, pcache_fetch, pcache_unpin, pcache_rekey,   pcache_truncate, pcache_destroy,
    pcache_shrink,
};

}  // namespace korvane::pcache2

namespace korvane::pcache2 {

int install_pcache2() {
  sqlite3_pcache_methods2 current{};
  // Nothing is recorded when the current methods already are these, so a second install cannot
  // make pcache_init call itself.
  if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &current) == SQLITE_OK && current.xInit != PCACHE2_METHODS.xInit) {
    builtin = current;
  }
  return sqlite3_config(SQLITE_CONFIG_PCACHE2, &PCACHE2_METHODS);
}

}  // namespace korvane::pcache2
