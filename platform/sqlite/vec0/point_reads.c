/*
** The vectors of a point query (WHERE rowid = ?), read through blob handles that the
** cursor keeps open (included by the edited copy of sqlite-vec.c).
**
** A chunk stores the vectors of up to 1,024 rows in one blob, which SQLite keeps as a
** chain of overflow pages: a read at an offset walks the chain from its start, unless
** the handle that reads has walked that far before (SQLite keeps the page list of an
** open handle). The release opens a new handle for every vector of every row it looks
** up, so rescoring the candidates of a k-nearest query, one point query each on one
** cursor, walked the chain of a 1.5 MB chunk from its start for each candidate. Here
** the cursor keeps one handle per chunk and vector column while it lives (the run of
** its statement), so each chain is walked at most once, and a vector is read only when
** the query asks for its column. Once it has the row's place, it reads the row id that
** the chunk's list holds there (through a handle kept the same way), and reads any column
** only when that is the row (row_checks.c).
**
** A handle whose row was rewritten meanwhile (by a write of the same connection) reads
** SQLITE_ABORT: it is closed, and the read made once more on a handle opened anew. At
** most VEC0_POINT_BLOBS_MAX handles stay open; the one unused the longest makes room.
*/

#define VEC0_POINT_BLOBS_MAX 256

struct vec0_point_blob {
  int vector_idx;
  i64 chunk_id;
  i64 last_use;
  sqlite3_blob *blob;
};

struct vec0_point_blobs {
  struct vec0_point_blob items[VEC0_POINT_BLOBS_MAX];
  int count;
  i64 uses;
};

/* Closes the handle and gives its place to the last one. */
static void vec0_point_blob_drop(struct vec0_point_blobs *blobs, struct vec0_point_blob *slot) {
  sqlite3_blob_close(slot->blob);
  *slot = blobs->items[--blobs->count];
}

static void vec0_point_blobs_close(vec0_cursor *pCur) {
  struct vec0_point_blobs *blobs = pCur->point_blobs;
  if (!blobs) {
    return;
  }
  for (int i = 0; i < blobs->count; i++) {
    sqlite3_blob_close(blobs->items[i].blob);
  }
  sqlite3_free(blobs);
  pCur->point_blobs = NULL;
}

/* The open handle on the chunk's blob of the vector column (VEC0_POINT_ROWIDS: the chunk's
** list of row ids), opened when needed, of the length the chunk's slots make. */
#define VEC0_POINT_ROWIDS (-1)
static int vec0_point_blob(vec0_vtab *p, vec0_cursor *pCur, int vector_idx, i64 rowid,
                           i64 chunk_id, struct vec0_point_blob **out) {
  struct vec0_point_blobs *blobs = pCur->point_blobs;
  if (!blobs) {
    blobs = sqlite3_malloc(sizeof(*blobs));
    if (!blobs) {
      return SQLITE_NOMEM;
    }
    memset(blobs, 0, sizeof(*blobs));
    pCur->point_blobs = blobs;
  }
  blobs->uses++;
  struct vec0_point_blob *slot = NULL;
  for (int i = 0; i < blobs->count; i++) {
    if (blobs->items[i].vector_idx == vector_idx &&
        blobs->items[i].chunk_id == chunk_id) {
      blobs->items[i].last_use = blobs->uses;
      *out = &blobs->items[i];
      return SQLITE_OK;
    }
  }
  if (blobs->count < VEC0_POINT_BLOBS_MAX) {
    slot = &blobs->items[blobs->count++];
  } else {
    slot = &blobs->items[0];
    for (int i = 1; i < blobs->count; i++) {
      if (blobs->items[i].last_use < slot->last_use) {
        slot = &blobs->items[i];
      }
    }
    sqlite3_blob_close(slot->blob);
  }
  memset(slot, 0, sizeof(*slot));
  const int rowids = vector_idx == VEC0_POINT_ROWIDS;
  const char *table = rowids ? p->shadowChunksName : p->shadowVectorChunksNames[vector_idx];
  const char *column = rowids ? "rowids" : "vectors";
  i64 length = (i64)p->chunk_size *
               (rowids ? (i64)sizeof(i64) : (i64)vector_column_byte_size(p->vector_columns[vector_idx]));
  int rc = sqlite3_blob_open(p->db, p->schemaName, table, column, chunk_id, 0, &slot->blob);
  if (rc != SQLITE_OK) {
    vec0_point_blob_drop(blobs, slot);
    return vec0_chunk_blob_open_failure(p, rc, rowid, chunk_id, table, column);
  }
  rc = vec0_chunk_blob_size(p, chunk_id, table, column, sqlite3_blob_bytes(slot->blob), length);
  if (rc != SQLITE_OK) {
    vec0_point_blob_drop(blobs, slot);
    return rc;
  }
  slot->vector_idx = vector_idx;
  slot->chunk_id = chunk_id;
  slot->last_use = blobs->uses;
  *out = slot;
  return SQLITE_OK;
}

/* Reads `n` bytes at `offset` of the chunk's blob of the column through the cursor's
** handle, opened anew when a write of the connection rewrote its row meanwhile. */
static int vec0_point_read(vec0_vtab *p, vec0_cursor *pCur, int vector_idx, i64 rowid,
                           i64 chunk_id, void *out, int n, i64 offset) {
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < 2; attempt++) {
    struct vec0_point_blob *handle = NULL;
    rc = vec0_point_blob(p, pCur, vector_idx, rowid, chunk_id, &handle);
    if (rc != SQLITE_OK) {
      return rc;
    }
    rc = sqlite3_blob_read(handle->blob, out, n, (int)offset);
    if (rc != SQLITE_ABORT) {
      return rc;
    }
    vec0_point_blob_drop(pCur->point_blobs, handle);
  }
  return rc;
}

/* That the chunk's list of row ids holds the point query's row at its place (row_checks.c),
** so that a place another program changed never reads another row's values: the point
** query checks it once it has the place, before any column is read. */
static int vec0_point_check_slot(vec0_vtab *p, vec0_cursor *pCur, i64 rowid, i64 chunk_id,
                                 i64 chunk_offset) {
  i64 held = 0;
  int rc = vec0_point_read(p, pCur, VEC0_POINT_ROWIDS, rowid, chunk_id, &held, sizeof(held),
                           chunk_offset * (i64)sizeof(i64));
  if (rc != SQLITE_OK) {
    return rc;
  }
  return vec0_slot_holds(p, rowid, chunk_id, chunk_offset, held);
}

/* Reads the point query row's vector of the column into point_data, once. */
static int vec0_point_load_vector(vec0_vtab *p, vec0_cursor *pCur, int vector_idx) {
  struct vec0_query_point_data *point_data = pCur->point_data;
  if (point_data->vectors[vector_idx]) {
    return SQLITE_OK;
  }
  size_t size = vector_column_byte_size(p->vector_columns[vector_idx]);
  void *buf = sqlite3_malloc(size);
  if (!buf) {
    return SQLITE_NOMEM;
  }
  int rc = vec0_point_read(p, pCur, vector_idx, point_data->rowid, point_data->chunk_id, buf,
                           (int)size, point_data->chunk_offset * (i64)size);
  if (rc != SQLITE_OK) {
    sqlite3_free(buf);
    if (rc != SQLITE_ERROR) {
      return rc;  /* damage, told by the check that found it, or the storage's failure */
    }
    vtab_set_error(&p->base,
                   "Could not fetch vector data for %lld, reading from blob failed",
                   point_data->rowid);
    return SQLITE_ERROR;
  }
  point_data->vectors[vector_idx] = buf;
  return SQLITE_OK;
}

/* The column's failure with its code and the message the failing read left (the statement
** takes a column's message from its result, not from the table). */
static void vec0_point_result_error(vec0_vtab *p, sqlite3_context *context, int rc) {
  if (p->base.zErrMsg) {
    sqlite3_result_error(context, p->base.zErrMsg, -1);
  }
  sqlite3_result_error_code(context, rc);
}
