// The engine's page cache as SQLite's pluggable page-cache methods (version 1), installed
// process-wide by install_pcache2. No method lets an exception reach SQLite: an allocation
// that fails becomes "no page" (out of memory).
#pragma once

#include <sqlite3.h>

namespace korvane::pcache2 {

extern const sqlite3_pcache_methods2 PCACHE2_METHODS;

// sqlite3_config(SQLITE_CONFIG_PCACHE2, &PCACHE2_METHODS) while SQLite is shut down; returns
// its result. SQLite's built-in cache is remembered first: its page-memory helpers (the
// pager's scratch space, page-cache slots) stay in use and need the mutexes its own start-up
// creates, so the engine's cache starts and stops it along with itself.
int install_pcache2();

}  // namespace korvane::pcache2
