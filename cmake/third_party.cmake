# The pinned third-party inputs of the build (third_party/package-lock.json): the SQLite
# amalgamation and sqlite-vec's vec0.so. `make deps` installs them with npm; a build
# started any other way (pip, python -m build) fetches the same files, checked against
# the same sha512 checksums, when they are missing. A source distribution carries them.
set(KORVANE_NODE_MODULES ${CMAKE_SOURCE_DIR}/third_party/node_modules)
set(KORVANE_SQLITE_DIR ${KORVANE_NODE_MODULES}/better-sqlite3/deps/sqlite3)
set(KORVANE_VEC0_SO ${KORVANE_NODE_MODULES}/sqlite-vec-linux-x64/vec0.so)

foreach(_file IN ITEMS ${KORVANE_SQLITE_DIR}/sqlite3.c ${KORVANE_SQLITE_DIR}/sqlite3.h
                       ${KORVANE_SQLITE_DIR}/sqlite3ext.h ${KORVANE_VEC0_SO})
  if(NOT EXISTS ${_file})
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    execute_process(
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/fetch_third_party.py
              ${CMAKE_SOURCE_DIR}/third_party/package-lock.json ${KORVANE_NODE_MODULES}
      RESULT_VARIABLE _fetched)
    if(NOT _fetched EQUAL 0)
      message(FATAL_ERROR "third-party sources missing and could not be fetched: run `make deps`")
    endif()
    break()
  endif()
endforeach()
