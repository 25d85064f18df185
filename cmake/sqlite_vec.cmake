# sqlite-vec: the loadable extension vec0.so, built from the pinned release's C source
# (third_party/crate-lock.json) with a few edits that make its reads cost what they read
# and leave its results and its file format as the release's (tests/engine/store/
# vector_extension_test.cc compares the two builds):
#  - the k nearest rows of a chunk are picked in one pass over it (platform/sqlite/vec0/
#    chunk_top_k.c), not in one pass per row picked;
#  - a point query (rowid = ?) reads a vector only when its column is asked for, through
#    one blob handle per chunk kept open by the cursor (platform/sqlite/vec0/
#    point_reads.c), so the candidates of a k-nearest query are rescored without walking
#    a chunk's overflow chain from its start for each;
#  - Hamming distances count bits with the CPU's own instruction where it has one, a
#    chunk's in one loop, and one blob handle serves every chunk of a k-nearest query
#    (platform/sqlite/vec0/chunk_scan.c);
#  - a table's names of its metadata chunk tables are freed with it (the release leaked
#    them at every connect).
# It is dlopened at run time from the folder sqlite-vec/ beside the binary that carries
# the engine (engine/store/sqlite_vec_extension.cc), and the Python package carries it
# the same way.
include(${CMAKE_CURRENT_LIST_DIR}/anchored_edit.cmake)

set(_vec_source ${KORVANE_SQLITE_VEC_SOURCE_DIR}/sqlite-vec.c)
set(KORVANE_SQLITE_VEC_EDITED_DIR ${CMAKE_BINARY_DIR}/sqlite-vec-edited)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_vec_source} ${CMAKE_CURRENT_LIST_FILE} ${CMAKE_CURRENT_LIST_DIR}/anchored_edit.cmake)

file(READ ${_vec_source} _vec_text)
korvane_anchored_edit(sqlite-vec.c _vec_text "min_idx(), the release's selection, kept for chunks with a NaN distance"
[==[
int min_idx(const f32 *distances, i32 n, u8 *candidates, i32 *out, i32 k,
            u8 *bTaken, i32 *k_used) {]==]
[==[
static int min_idx_by_passes(const f32 *distances, i32 n, u8 *candidates, i32 *out, i32 k,
            u8 *bTaken, i32 *k_used) {]==])
korvane_anchored_edit(sqlite-vec.c _vec_text "the definition after min_idx()"
[==[
int vec0_get_metadata_text_long_value(]==]
[==[
#include "chunk_top_k.c"

int vec0_get_metadata_text_long_value(]==])
korvane_anchored_edit(sqlite-vec.c _vec_text "distance_hamming_u64()"
[==[
static f32 distance_hamming_u64(u64 *a, u64 *b, size_t n) {]==]
[==[
__attribute__((target_clones("popcnt", "default")))
static f32 distance_hamming_u64(u64 *a, u64 *b, size_t n) {]==])
korvane_anchored_edit(sqlite-vec.c _vec_text "struct vec0_query_point_data"
[==[
struct vec0_query_point_data {
  i64 rowid;
  void *vectors[VEC0_MAX_VECTOR_COLUMNS];
  int done;
};]==]
[==[
struct vec0_query_point_data {
  i64 rowid;
  void *vectors[VEC0_MAX_VECTOR_COLUMNS];
  int done;
  i64 chunk_id;
  i64 chunk_offset;
};]==])
korvane_anchored_edit(sqlite-vec.c _vec_text "struct vec0_cursor"
[==[
  struct vec0_query_point_data *point_data;
};]==]
[==[
  struct vec0_query_point_data *point_data;
  struct vec0_point_blobs *point_blobs;
};]==])
korvane_anchored_edit(sqlite-vec.c _vec_text "the definition after vec0_cursor_clear()"
[==[
#define VEC_CONSTRUCTOR_ERROR "vec0 constructor error: "]==]
[==[
#include "point_reads.c"

#define VEC_CONSTRUCTOR_ERROR "vec0 constructor error: "]==])
korvane_anchored_edit(sqlite-vec.c _vec_text "vec0Close()"
[==[
  vec0_cursor_clear(pCur);
  sqlite3_free(pCur);]==]
[==[
  vec0_cursor_clear(pCur);
  vec0_point_blobs_close(pCur);
  sqlite3_free(pCur);]==])
korvane_anchored_edit(sqlite-vec.c _vec_text "vec0Filter_point(), which reads no vector"
[==[
  for (int i = 0; i < p->numVectorColumns; i++) {
    rc = vec0_get_vector_data(p, rowid, i, &point_data->vectors[i], NULL);
    if (rc == SQLITE_EMPTY) {
      goto eof;
    }
    if (rc != SQLITE_OK) {
      goto error;
    }
  }]==]
[==[
  rc = vec0_get_chunk_position(p, rowid, NULL, &point_data->chunk_id, &point_data->chunk_offset);
  if (rc == SQLITE_EMPTY) {
    vtab_set_error(&p->base, "Could not find a row with rowid %lld", rowid);
    goto eof;
  }
  if (rc != SQLITE_OK) {
    goto error;
  }]==])
korvane_anchored_edit(sqlite-vec.c _vec_text "vec0Column_point(), which reads the vector asked for"
[==[
    int vector_idx = vec0_column_idx_to_vector_idx(pVtab, i);
    sqlite3_result_blob(
        context, pCur->point_data->vectors[vector_idx],]==]
[==[
    int vector_idx = vec0_column_idx_to_vector_idx(pVtab, i);
    int rc = vec0_point_load_vector(pVtab, pCur, vector_idx);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(context, rc);
      return rc;
    }
    sqlite3_result_blob(
        context, pCur->point_data->vectors[vector_idx],]==])
korvane_anchored_edit(sqlite-vec.c _vec_text "vec0_free(), which left the names of the metadata chunk tables"
[==[
  for (int i = 0; i < p->numMetadataColumns; i++) {
    sqlite3_free(p->metadata_columns[i].name);
    p->metadata_columns[i].name = NULL;
  }
}]==]
[==[
  for (int i = 0; i < p->numMetadataColumns; i++) {
    sqlite3_free(p->metadata_columns[i].name);
    p->metadata_columns[i].name = NULL;
    sqlite3_free(p->shadowMetadataChunksNames[i]);
    p->shadowMetadataChunksNames[i] = NULL;
  }
}]==])
korvane_anchored_edit(sqlite-vec.c _vec_text "the definition before vec0Filter_knn_chunks_iter()"
[==[
int vec0Filter_knn_chunks_iter(vec0_vtab *p, sqlite3_stmt *stmtChunks,]==]
[==[
#include "chunk_scan.c"

int vec0Filter_knn_chunks_iter(vec0_vtab *p, sqlite3_stmt *stmtChunks,]==])
korvane_anchored_edit(sqlite-vec.c _vec_text "vec0Filter_knn_chunks_iter(), which opened a blob handle per chunk"
[==[
    // open the vector chunk blob for the current chunk
    rc = sqlite3_blob_open(p->db, p->schemaName,
                           p->shadowVectorChunksNames[vectorColumnIdx],
                           "vectors", chunk_id, 0, &blobVectors);]==]
[==[
    // open the vector chunk blob for the current chunk
    rc = chunk_blob_at(p, p->shadowVectorChunksNames[vectorColumnIdx], "vectors",
                       chunk_id, &blobVectors);]==])
korvane_anchored_edit(sqlite-vec.c _vec_text "vec0Filter_knn_chunks_iter(), which closed it after the chunk"
[==[
    k_used = used;
    // blobVectors is always opened with read-only permissions, so this never
    // fails.
    sqlite3_blob_close(blobVectors);
    blobVectors = NULL;
  }]==]
[==[
    k_used = used;
  }]==])
korvane_anchored_edit(sqlite-vec.c _vec_text "vec0Filter_knn_chunks_iter(), which measured each row by itself"
[==[
    for (int i = 0; i < p->chunk_size; i++) {
      if (!bitmap_get(b, i)) {
        continue;
      };

      f32 result;]==]
[==[
    if (!chunk_bit_distances(vector_column, baseVectors, queryVector, b, p->chunk_size,
                             chunk_distances))
    for (int i = 0; i < p->chunk_size; i++) {
      if (!bitmap_get(b, i)) {
        continue;
      };

      f32 result;]==])
korvane_write_if_changed(${KORVANE_SQLITE_VEC_EDITED_DIR}/sqlite-vec.c "${_vec_text}")
unset(_vec_text)

set(_vec0_dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/sqlite-vec)
add_library(korvane_vec0 MODULE ${CMAKE_SOURCE_DIR}/platform/sqlite/vec0/vec0_extension.c)
target_include_directories(korvane_vec0 BEFORE PRIVATE ${KORVANE_SQLITE_VEC_EDITED_DIR}
                           ${CMAKE_SOURCE_DIR}/platform/sqlite/vec0 ${KORVANE_SQLITE_VEC_SOURCE_DIR})
target_include_directories(korvane_vec0 SYSTEM PRIVATE ${KORVANE_SQLITE_DIR})
# The release's arithmetic: plain IEEE single precision, no fused multiply-adds, so that
# every distance is the same float as the release's.
# Its functions bind within the library (only the entry point leaves it, below), so the
# compiler may inline its small helpers (a bitmap's bit) into the loops over a chunk.
target_compile_options(korvane_vec0 PRIVATE -O2 -w -ffp-contract=off -fno-fast-math -fno-semantic-interposition)
# Only the entry point leaves the library, so that nothing of it can bind to or take the
# place of another copy's symbols in the process.
target_link_options(korvane_vec0 PRIVATE -Wl,--no-undefined
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/platform/sqlite/vec0/exports.map)
target_link_libraries(korvane_vec0 PRIVATE m)
set_target_properties(korvane_vec0 PROPERTIES
  PREFIX "" OUTPUT_NAME vec0 LIBRARY_OUTPUT_DIRECTORY ${_vec0_dir} C_VISIBILITY_PRESET default
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/platform/sqlite/vec0/exports.map)
set(KORVANE_VEC0_SO ${_vec0_dir}/vec0.so)
