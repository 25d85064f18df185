/*
** The checks of a row's place in its chunk (included by the edited copy of sqlite-vec.c
** before vec0_get_chunk_position, which calls vec0_check_chunk_position).
**
** A row's place is the pair (chunk_id, chunk_offset) of its row in the _rowids table:
** the chunk's row in _chunks and its blobs in the column tables, and the slot at that
** offset in each. The release trusts the pair: an offset past the chunk's slots reads or
** writes at offset * size computed in a 32-bit int, which wraps onto another row's slot;
** a chunk that is not there fails the statement with a bare error. Here every use of a
** place checks it first, and a place that no write of the release makes fails the
** statement with SQLITE_CORRUPT_VTAB and a message that names the table, the row and
** what is wrong ("the vector table T is damaged: ..."), which the caller can tell from
** any other failure. A failure to read (an I/O error) keeps its own code.
*/

#define VEC0_DAMAGE_MESSAGE "the vector table %s is damaged: %z"

/* Fails the statement as damage; the finding (a format and its values) says what is wrong. */
static int vec0_damage(vec0_vtab *p, const char *zFormat, ...) {
  va_list args;
  va_start(args, zFormat);
  char *finding = sqlite3_vmprintf(zFormat, args);
  va_end(args);
  if (!finding) {
    return SQLITE_NOMEM;
  }
  vtab_set_error(&p->base, VEC0_DAMAGE_MESSAGE, p->tableName, finding);
  return SQLITE_CORRUPT_VTAB;
}

/* The failure of opening a blob of the chunk: SQLITE_ERROR means that the row or its
** value is not there (damage); any other code is the storage's and is kept. */
static int vec0_chunk_blob_open_failure(vec0_vtab *p, int rc, i64 rowid, i64 chunk_id,
                                        const char *table, const char *column) {
  if (rc != SQLITE_ERROR) {
    vtab_set_error(&p->base, "could not open the %s blob of chunk %lld in %s", column,
                   chunk_id, table);
    return rc;
  }
  if (rowid < 0) {
    return vec0_damage(p, "chunk %lld has no %s blob in %s", chunk_id, column, table);
  }
  return vec0_damage(p, "row %lld of %s_rowids is in chunk %lld, which has no %s blob in %s",
                     rowid, p->tableName, chunk_id, column, table);
}

/* A chunk blob whose length is not what the table's chunk size makes. */
static int vec0_chunk_blob_size(vec0_vtab *p, i64 chunk_id, const char *table,
                                const char *column, i64 length, i64 expected) {
  if (length == expected) {
    return SQLITE_OK;
  }
  return vec0_damage(p, "the %s blob of chunk %lld in %s has %lld bytes, where the %d slots of a chunk take %lld",
                     column, chunk_id, table, length, p->chunk_size, expected);
}

/* The chunk_id and chunk_offset columns of the row's _rowids row (columns 1 and 2 of
** `stmt`): integers, the offset one of the chunk's slots. */
static int vec0_check_chunk_position(vec0_vtab *p, i64 rowid, sqlite3_stmt *stmt) {
  if (sqlite3_column_type(stmt, 1) != SQLITE_INTEGER ||
      sqlite3_column_type(stmt, 2) != SQLITE_INTEGER) {
    return vec0_damage(p, "row %lld of %s_rowids has no chunk_id or chunk_offset integer",
                       rowid, p->tableName);
  }
  i64 chunk_offset = sqlite3_column_int64(stmt, 2);
  if (chunk_offset < 0 || chunk_offset >= p->chunk_size) {
    return vec0_damage(p, "row %lld of %s_rowids has chunk_offset %lld, outside the %d slots of a chunk",
                       rowid, p->tableName, chunk_offset, p->chunk_size);
  }
  return SQLITE_OK;
}

/* Reads `n` bytes at `offset` of the chunk's blob in table.column (an offset within the
** blob, which has the length `expected`). */
static int vec0_read_chunk_blob(vec0_vtab *p, i64 rowid, i64 chunk_id, const char *table,
                                const char *column, i64 expected, void *out, int n, i64 offset) {
  sqlite3_blob *blob = NULL;
  int rc = sqlite3_blob_open(p->db, p->schemaName, table, column, chunk_id, 0, &blob);
  if (rc != SQLITE_OK) {
    return vec0_chunk_blob_open_failure(p, rc, rowid, chunk_id, table, column);
  }
  rc = vec0_chunk_blob_size(p, chunk_id, table, column, sqlite3_blob_bytes(blob), expected);
  if (rc == SQLITE_OK) {
    rc = sqlite3_blob_read(blob, out, n, (int)offset);
  }
  sqlite3_blob_close(blob);
  return rc;
}

int vec0_metadata_chunk_size(vec0_metadata_column_kind kind, int chunk_size);

/* That the chunk's list of row ids holds the row at its place (`held` is what it holds). */
static int vec0_slot_holds(vec0_vtab *p, i64 rowid, i64 chunk_id, i64 chunk_offset, i64 held) {
  if (held == rowid) {
    return SQLITE_OK;
  }
  if (held == 0) {
    return vec0_damage(p, "row %lld of %s_rowids is at slot %lld of chunk %lld, which holds no row",
                       rowid, p->tableName, chunk_offset, chunk_id);
  }
  return vec0_damage(p, "row %lld of %s_rowids is at slot %lld of chunk %lld, which holds row %lld",
                     rowid, p->tableName, chunk_offset, chunk_id, held);
}

/* That the chunk's blob in table.column is there and of the length the chunk's slots make. */
static int vec0_check_chunk_blob(vec0_vtab *p, i64 rowid, i64 chunk_id, const char *table,
                                 const char *column, i64 expected) {
  sqlite3_blob *blob = NULL;
  int rc = sqlite3_blob_open(p->db, p->schemaName, table, column, chunk_id, 0, &blob);
  if (rc != SQLITE_OK) {
    return vec0_chunk_blob_open_failure(p, rc, rowid, chunk_id, table, column);
  }
  rc = vec0_chunk_blob_size(p, chunk_id, table, column, sqlite3_blob_bytes(blob), expected);
  sqlite3_blob_close(blob);
  return rc;
}

/* That the chunk's list of row ids holds the row at its place: a read of a row's vector
** (a full scan's, which a reshape's copy makes) checks it first, so that a place another
** program changed never gives the row another row's vector. */
static int vec0_check_slot_holds_row(vec0_vtab *p, i64 rowid, i64 chunk_id, i64 chunk_offset) {
  i64 held = 0;
  int rc = vec0_read_chunk_blob(p, rowid, chunk_id, p->shadowChunksName, "rowids",
                                (i64)p->chunk_size * (i64)sizeof(i64), &held, sizeof(held),
                                chunk_offset * (i64)sizeof(i64));
  if (rc != SQLITE_OK) {
    return rc;
  }
  return vec0_slot_holds(p, rowid, chunk_id, chunk_offset, held);
}

/* That the slot of the row's place holds the row (as above, and its bit in the chunk's
** validity bitmap is set), and that each blob of the chunk is there and of its length. A
** write checks it before it changes the slot, so that a place another program changed
** never clears or overwrites another row's, and the write fails as damage rather than
** part-way. */
static int vec0_check_row_slot(vec0_vtab *p, i64 rowid, i64 chunk_id, i64 chunk_offset) {
  int rc = vec0_check_slot_holds_row(p, rowid, chunk_id, chunk_offset);
  if (rc != SQLITE_OK) {
    return rc;
  }
  for (int i = 0; i < p->numVectorColumns; i++) {
    rc = vec0_check_chunk_blob(p, rowid, chunk_id, p->shadowVectorChunksNames[i], "vectors",
                               (i64)p->chunk_size * (i64)vector_column_byte_size(p->vector_columns[i]));
    if (rc != SQLITE_OK) {
      return rc;
    }
  }
  for (int i = 0; i < p->numMetadataColumns; i++) {
    rc = vec0_check_chunk_blob(p, rowid, chunk_id, p->shadowMetadataChunksNames[i], "data",
                               vec0_metadata_chunk_size(p->metadata_columns[i].kind, p->chunk_size));
    if (rc != SQLITE_OK) {
      return rc;
    }
  }
  u8 bits = 0;
  rc = vec0_read_chunk_blob(p, rowid, chunk_id, p->shadowChunksName, "validity",
                            p->chunk_size / CHAR_BIT, &bits, 1, chunk_offset / CHAR_BIT);
  if (rc != SQLITE_OK) {
    return rc;
  }
  if (!((bits >> (chunk_offset % CHAR_BIT)) & 1)) {
    return vec0_damage(p, "row %lld of %s_rowids is at slot %lld of chunk %lld, which the chunk marks free",
                       rowid, p->tableName, chunk_offset, chunk_id);
  }
  return SQLITE_OK;
}
