# The pinned amalgamation, compiled from a copy with a few edits that change behaviour
# and leave the file format alone:
#  - sqlite3_clear_free_space.cmake: with secure_delete on, every b-tree page SQLite
#    rebuilds has its free space cleared;
#  - sqlite3_fts5_segment_keys.cmake: FTS5's segment b-tree keys never keep a term that
#    secure-delete or an incremental merge took out of their leaf;
#  - sqlite3_read_errors.cmake: a read the system failed is an I/O error, never taken
#    for a damaged file.
#
# The copy is written into the build tree at configure time. Each edit replaces an anchor
# text that must occur exactly once in the pinned file; when one does not (a new SQLite),
# the configure fails instead of building without the change.

set(_sqlite_source ${KORVANE_SQLITE_DIR}/sqlite3.c)
set(KORVANE_SQLITE_PATCHED_DIR ${CMAKE_BINARY_DIR}/sqlite3-patched)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_sqlite_source} ${CMAKE_CURRENT_LIST_FILE}
             ${CMAKE_CURRENT_LIST_DIR}/sqlite3_clear_free_space.cmake
             ${CMAKE_CURRENT_LIST_DIR}/sqlite3_fts5_segment_keys.cmake
             ${CMAKE_CURRENT_LIST_DIR}/sqlite3_read_errors.cmake)

# Replaces `anchor` by `replacement` in the variable named `content_var`; fails the
# configure unless `anchor` occurs exactly once.
function(korvane_sqlite_edit content_var what anchor replacement)
  string(FIND "${${content_var}}" "${anchor}" _first)
  string(FIND "${${content_var}}" "${anchor}" _last REVERSE)
  if(_first EQUAL -1)
    message(FATAL_ERROR "sqlite3.c: the text to edit in ${what} was not found; "
                        "check that the edit is still needed and update the file that makes it")
  endif()
  if(NOT _first EQUAL _last)
    message(FATAL_ERROR "sqlite3.c: the text to edit in ${what} occurs more than once; "
                        "update the file that makes it")
  endif()
  string(REPLACE "${anchor}" "${replacement}" _edited "${${content_var}}")
  set(${content_var} "${_edited}" PARENT_SCOPE)
endfunction()

file(READ ${_sqlite_source} _sqlite_text)
include(${CMAKE_CURRENT_LIST_DIR}/sqlite3_clear_free_space.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sqlite3_fts5_segment_keys.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sqlite3_read_errors.cmake)

file(WRITE ${KORVANE_SQLITE_PATCHED_DIR}/sqlite3.c.new "${_sqlite_text}")
file(COPY_FILE ${KORVANE_SQLITE_PATCHED_DIR}/sqlite3.c.new ${KORVANE_SQLITE_PATCHED_DIR}/sqlite3.c ONLY_IF_DIFFERENT)
file(REMOVE ${KORVANE_SQLITE_PATCHED_DIR}/sqlite3.c.new)
unset(_sqlite_text)
