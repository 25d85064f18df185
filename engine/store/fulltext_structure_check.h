// The structure record of each full-text index: the record (id 10 of the table's "_data"
// table) that lists the index's segments, level by level, with their first and last leaf
// pages. FTS5 trusts it: a record another program deleted, cut or replaced makes searches
// find nothing (a record of fewer segments than the index holds) or fail, and makes a
// write fail on a page id already taken ("constraint failed"). An open reads each record
// and the segments the index's pages belong to, and refuses a file where the two
// disagree, naming the table and how to rebuild its index from the rows it keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// What is wrong with a structure record (its bytes) given the segments the index's pages
// belong to (ascending ids): nothing, or a phrase ("lists the segment 3, which has no
// pages"). A record is sound when it can be read to its last byte (a 4-byte cookie, an
// optional 4-byte mark of the second format, the counts of levels and segments, a write
// counter, then per level the segments being merged and the segments it holds, each with
// its id and its first and last leaf page, and five more numbers in the second format),
// its counts agree and it lists exactly those segments.
std::optional<std::string> structure_record_fault(std::span<const uint8_t> record,
                                                  std::span<const uint64_t> segments_with_pages);

// Refuses (damaged_content) a file whose full-text index of search_index, search_index_v2,
// search_index_edges or property_search_index has a structure record that is missing or
// faulty. Costs a few page reads per segment of each index, whatever the number of rows.
OpenResult<void> refuse_damaged_fulltext_structure(sql::Connection& conn, const std::string& path);

}  // namespace korvane
