# The pinned amalgamation, compiled from a copy with a few edits that change behaviour
# and leave the file format alone:
#  - sqlite3_clear_free_space.cmake: with secure_delete on, every b-tree page SQLite
#    rebuilds has its free space cleared;
#  - sqlite3_fts5_segment_keys.cmake: FTS5's segment b-tree keys never keep a term that
#    secure-delete or an incremental merge took out of their leaf;
#  - sqlite3_read_errors.cmake: a read the system failed is an I/O error, never taken
#    for a damaged file;
#  - sqlite3_overflow_map.cmake: a blob handle's read deep in a large blob goes straight
#    to its page when the connection has walked that row's chain before, in the same
#    view of the database;
#  - sqlite3_no_statistics.cmake: the query planner reads no statistics out of the file
#    (sqlite_stat1), which only another program can have written.
#
# The copy is written into the build tree at configure time (cmake/anchored_edit.cmake).

set(_sqlite_source ${KORVANE_SQLITE_DIR}/sqlite3.c)
set(KORVANE_SQLITE_PATCHED_DIR ${CMAKE_BINARY_DIR}/sqlite3-patched)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_sqlite_source} ${CMAKE_CURRENT_LIST_FILE} ${CMAKE_CURRENT_LIST_DIR}/anchored_edit.cmake
             ${CMAKE_CURRENT_LIST_DIR}/sqlite3_clear_free_space.cmake
             ${CMAKE_CURRENT_LIST_DIR}/sqlite3_fts5_segment_keys.cmake
             ${CMAKE_CURRENT_LIST_DIR}/sqlite3_read_errors.cmake
             ${CMAKE_CURRENT_LIST_DIR}/sqlite3_overflow_map.cmake
             ${CMAKE_CURRENT_LIST_DIR}/sqlite3_no_statistics.cmake)

include(${CMAKE_CURRENT_LIST_DIR}/anchored_edit.cmake)

file(READ ${_sqlite_source} _sqlite_text)
include(${CMAKE_CURRENT_LIST_DIR}/sqlite3_clear_free_space.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sqlite3_fts5_segment_keys.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sqlite3_read_errors.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sqlite3_overflow_map.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sqlite3_no_statistics.cmake)

korvane_write_if_changed(${KORVANE_SQLITE_PATCHED_DIR}/sqlite3.c "${_sqlite_text}")
unset(_sqlite_text)
