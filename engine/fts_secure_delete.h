// The full-text tables remove a deleted row's tokens from their index pages at once
// ("secure-delete"), instead of leaving them until a merge, so that erased text does not
// stay readable in the database file.
#pragma once

#include "platform/sqlite/connection.h"

namespace korvane {

// Turns the option on for every full-text table that exists and does not have it yet,
// in one transaction of its own. The table definitions stay as the migrations made them.
sql::SqlResult<void> ensure_fts_secure_delete(sql::Connection& writer);

}  // namespace korvane
