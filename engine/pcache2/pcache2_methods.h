// The engine's page cache as SQLite's pluggable page-cache methods (version 1), installed
// process-wide with sqlite3_config(SQLITE_CONFIG_PCACHE2, &PCACHE2_METHODS). No method lets
// an exception reach SQLite: an allocation that fails becomes "no page" (out of memory).
#pragma once

#include <sqlite3.h>

namespace korvane::pcache2 {

extern const sqlite3_pcache_methods2 PCACHE2_METHODS;

}  // namespace korvane::pcache2
