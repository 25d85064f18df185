// The chunks of the vector table. sqlite-vec keeps the table's rows in chunks of a fixed
// number of slots: a row of vector_default_chunks per chunk (its size, a bitmap of the
// slots in use, the row ids of the slots), and per chunk one blob per vector column
// (vector_default_vector_chunksNN) and per metadata column (vector_default_metadatachunksNN),
// read and written at a slot's offset. A blob another program cut, replaced or deleted
// makes every later erasure, purge or transition that touches the chunk fail with a bare
// "SQL logic error". An open reads each chunk's blob sizes and refuses a file where one is
// missing or of the wrong size, naming the table and the chunk.
#pragma once

#include <string>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// Refuses (damaged_content) a file whose vector table, in the layout this build writes
// (one whose definition has the live flag; an older one is rewritten by the open first), has
// a chunk with a bitmap, a row-id list, a vector blob or a metadata blob missing or not of
// the size the chunk's slots and the column's type make. Costs a few page reads per chunk
// of 1,024 rows.
OpenResult<void> refuse_damaged_vector_chunks(sql::Connection& conn, const std::string& path);

}  // namespace korvane
