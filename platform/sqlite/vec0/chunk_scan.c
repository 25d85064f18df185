/*
** The per-chunk work of a k-nearest query, done once per chunk rather than once per row
** (included by the edited copy of sqlite-vec.c, before vec0Filter_knn_chunks_iter).
**
** The release computes each row's distance through a call that dispatches on the
** column's type, metric and size, and opens a new blob handle (a compiled statement) for
** every chunk it scans. Here:
**  - a chunk of bit vectors whose size is a multiple of 64 bits has its Hamming
**    distances counted in one loop over the rows the query may return, with the CPU's
**    own bit count where it has one: the same counts the release makes, row by row;
**  - one blob handle serves every chunk of the query, moved from chunk to chunk.
*/

/* The largest bit vector the table can hold, in 64-bit words (SQLITE_VEC_VEC0_MAX_DIMENSIONS bits). */
#define CHUNK_SCAN_MAX_WORDS (SQLITE_VEC_VEC0_MAX_DIMENSIONS / 64)

/* The bits in which a row of `words` 64-bit words differs from the query. */
static inline __attribute__((always_inline)) int chunk_row_hamming(const u8 *row, const u64 *query,
                                                                   size_t words) {
  int same = 0;
  for (size_t w = 0; w < words; w++) {
    u64 word;
    memcpy(&word, row + w * sizeof(u64), sizeof(u64));
    same += __builtin_popcountll(word ^ query[w]);
  }
  return same;
}

/* Visits the rows set in `rows` (n of them in the chunk) as i, each `row_bytes` long. */
#define CHUNK_HAMMING_ROWS(words)                                   \
  for (i32 byte = 0; byte < n / CHAR_BIT; byte++) {                 \
    for (unsigned int set = rows[byte]; set; set &= set - 1) {      \
      i32 i = byte * CHAR_BIT + __builtin_ctz(set);                 \
      out[i] = (f32)chunk_row_hamming(base + (size_t)i * row_bytes, \
                                      query, (words));              \
    }                                                               \
  }

__attribute__((target_clones("popcnt", "default")))
static void chunk_hamming_u64(const u8 *base, const u64 *query, size_t words, const u8 *rows, i32 n, f32 *out) {
  const size_t row_bytes = words * sizeof(u64);
  if (words == 6) {
    CHUNK_HAMMING_ROWS(6)  /* 384 bits: the default embedder's; the loop unrolled */
  } else {
    CHUNK_HAMMING_ROWS(words)
  }
}

/*
** Fills out[i] with the distance of row i of the chunk to the query for every row set in
** `rows`, and returns 1, when the column holds bit vectors of a multiple of 64 bits;
** returns 0 and does nothing otherwise (the caller then computes them row by row).
*/
static int chunk_bit_distances(const struct VectorColumnDefinition *column, const void *base,
                               const void *query, const u8 *rows, i32 n, f32 *out) {
  if (column->element_type != SQLITE_VEC_ELEMENT_TYPE_BIT || column->dimensions % 64 != 0 ||
      column->dimensions / 64 > CHUNK_SCAN_MAX_WORDS) {
    return 0;
  }
  u64 words[CHUNK_SCAN_MAX_WORDS];
  const size_t count = column->dimensions / 64;
  memcpy(words, query, count * sizeof(u64));
  chunk_hamming_u64((const u8 *)base, words, count, rows, n, out);
  return 1;
}

/*
** The blob handle of column `column` of table `table` on row `chunk_id`: the handle in
** *blob moved to that row when there is one, else a new one. On failure *blob is closed
** and NULL, and the error is the one opening it anew gives.
*/
static int chunk_blob_at(vec0_vtab *p, const char *table, const char *column, i64 chunk_id,
                         sqlite3_blob **blob) {
  if (*blob) {
    if (sqlite3_blob_reopen(*blob, chunk_id) == SQLITE_OK) {
      return SQLITE_OK;
    }
    sqlite3_blob_close(*blob);
    *blob = NULL;
  }
  return sqlite3_blob_open(p->db, p->schemaName, table, column, chunk_id, 0, blob);
}
