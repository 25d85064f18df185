# SQLite, compiled from the pinned amalgamation as a static library whose symbols stay
# hidden inside whatever links it, so that process-wide SQLite state of the engine
# (auto-extensions, configuration, shutdown) never touches another copy in the process.
# The amalgamation is compiled through a file that adds its fork handlers
# (platform/sqlite/sqlite3_with_fork_handlers.c, registered by connection.cc), and it is
# the build tree's edited copy that file includes: with secure_delete on, it clears the
# free space of every page it rebuilds, FTS5's segment keys keep no term taken out of the
# index, a read the system failed is an I/O error, and the planner reads no statistics out
# of the file (cmake/sqlite3_edited.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/sqlite3_edited.cmake)
add_library(korvane_sqlite3 STATIC ${CMAKE_SOURCE_DIR}/platform/sqlite/sqlite3_with_fork_handlers.c)
target_include_directories(korvane_sqlite3 BEFORE PRIVATE ${KORVANE_SQLITE_PATCHED_DIR})
target_include_directories(korvane_sqlite3 SYSTEM PUBLIC ${KORVANE_SQLITE_DIR})
target_compile_definitions(korvane_sqlite3
  PRIVATE
    "SQLITE_API=__attribute__((visibility(\"hidden\")))"
    SQLITE_THREADSAFE=2            # connections are opened without SQLite's own mutex
    SQLITE_ENABLE_FTS5
    SQLITE_ENABLE_MATH_FUNCTIONS
    SQLITE_USE_URI=1
    SQLITE_DEFAULT_MEMSTATUS=0     # no process-wide mutex on every allocation; nothing reads the statistics
    SQLITE_ENABLE_API_ARMOR
    SQLITE_ENABLE_SNAPSHOT         # a reader's second connection reads the reader's snapshot
    SQLITE_OMIT_SHARED_CACHE
  INTERFACE
    "SQLITE_API=__attribute__((visibility(\"hidden\")))")
target_compile_options(korvane_sqlite3 PRIVATE -O2 -w)
target_link_libraries(korvane_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

include(${CMAKE_CURRENT_LIST_DIR}/sqlite_vec.cmake)
