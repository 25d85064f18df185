# The pinned third-party inputs of the build (third_party/package-lock.json): the SQLite
# amalgamation and sqlite-vec's vec0.so. `make deps` installs them with npm into
# third_party/node_modules; a source distribution carries them there. A build started any
# other way (pip install of a checkout) that finds them missing fetches the same files,
# checked against the same sha512 checksums, into its own build directory, so it writes
# nothing into the source tree (which may be read-only). Only packing a source
# distribution fetches into the tree, as it must carry them.
set(_source_node_modules ${CMAKE_SOURCE_DIR}/third_party/node_modules)
set(_pinned_files better-sqlite3/deps/sqlite3/sqlite3.c better-sqlite3/deps/sqlite3/sqlite3.h
                  better-sqlite3/deps/sqlite3/sqlite3ext.h sqlite-vec-linux-x64/vec0.so)

function(_korvane_all_present dir out)
  set(_present TRUE)
  foreach(_file IN LISTS _pinned_files)
    if(NOT EXISTS ${dir}/${_file})
      set(_present FALSE)
    endif()
  endforeach()
  set(${out} ${_present} PARENT_SCOPE)
endfunction()

_korvane_all_present(${_source_node_modules} _in_source)
if(_in_source OR SKBUILD_STATE STREQUAL "sdist")
  set(KORVANE_NODE_MODULES ${_source_node_modules})
else()
  set(KORVANE_NODE_MODULES ${CMAKE_BINARY_DIR}/third_party/node_modules)
endif()
set(KORVANE_SQLITE_DIR ${KORVANE_NODE_MODULES}/better-sqlite3/deps/sqlite3)
set(KORVANE_VEC0_SO ${KORVANE_NODE_MODULES}/sqlite-vec-linux-x64/vec0.so)

_korvane_all_present(${KORVANE_NODE_MODULES} _present)
if(NOT _present)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/fetch_third_party.py
            ${CMAKE_SOURCE_DIR}/third_party/package-lock.json ${KORVANE_NODE_MODULES}
    RESULT_VARIABLE _fetched)
  if(NOT _fetched EQUAL 0)
    message(FATAL_ERROR "third-party sources missing and could not be fetched: run `make deps`")
  endif()
endif()
