// The chunks of the vector table. sqlite-vec keeps the table's rows in chunks of a fixed
// number of slots: a row of vector_default_chunks per chunk (its size, a bitmap of the
// slots in use, the row ids of the slots), and per chunk one blob per vector column
// (vector_default_vector_chunksNN) and per metadata column (vector_default_metadatachunksNN),
// read and written at a slot's offset. A blob another program cut, replaced or deleted
// makes every later erasure, purge or transition that touches the chunk fail with a bare
// "SQL logic error"; a chunk of another number of slots than the table's, or with a partition
// value no write makes (a NULL source type matches no chunk, so each row copied into the
// table with it took a chunk of its own), makes searches miss rows and a reshape explode.
// An open reads each chunk's row and the ids of its blobs and refuses a file where one is
// missing, of the wrong size or of the wrong value, naming the table and the chunk; a
// reshape checks the same before it copies the rows.
#pragma once

#include <optional>
#include <string>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// Refuses (damaged_content) a file whose vector table, in the layout this build writes
// (one whose definition has the live flag; an older one is rewritten by the open first), has
// a chunk with a bitmap, a row-id list, a vector blob or a metadata blob missing or not of
// the size the chunk's slots and the column's type make. Costs a few page reads per chunk
// of 1,024 rows, and the ids of each column table's rows.
OpenResult<void> refuse_damaged_vector_chunks(sql::Connection& conn, const std::string& path);

// The first fault of the check above ("chunk 3 of the vector table has ..."); none when the
// chunks are sound or the table is not in this build's layout.
sql::SqlResult<std::optional<std::string>> vector_chunks_fault(sql::Connection& conn);

}  // namespace korvane
