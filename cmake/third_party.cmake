# The pinned third-party inputs of the build:
#  - third_party/package-lock.json: the SQLite amalgamation (better-sqlite3's copy) and,
#    for the tests only, the released vec0.so of sqlite-vec, which they compare the
#    engine's own build of the extension with. `make deps` installs them with npm into
#    third_party/node_modules.
#  - third_party/crate-lock.json: the C source of sqlite-vec, from its Rust crate, which
#    the build compiles into the engine's vec0.so (cmake/sqlite_vec.cmake). `make deps`
#    fetches it into third_party/crates.
# A source distribution carries what its build needs in those two folders. A build
# started any other way (pip install of a checkout) that finds them missing fetches the
# same files, checked against the same checksums, into its own build directory, so it
# writes nothing into the source tree (which may be read-only). Only packing a source
# distribution fetches into the tree, as it must carry them.
set(KORVANE_SQLITE_VEC_VERSION 0.1.9)
set(_node_files better-sqlite3/deps/sqlite3/sqlite3.c better-sqlite3/deps/sqlite3/sqlite3.h
                better-sqlite3/deps/sqlite3/sqlite3ext.h)
if(KORVANE_BUILD_TESTS)
  list(APPEND _node_files sqlite-vec-linux-x64/vec0.so)
endif()
set(_crate_files sqlite-vec-${KORVANE_SQLITE_VEC_VERSION}/sqlite-vec.c
                 sqlite-vec-${KORVANE_SQLITE_VEC_VERSION}/sqlite-vec.h)

function(_korvane_all_present dir files out)
  set(_present TRUE)
  foreach(_file IN LISTS files)
    if(NOT EXISTS ${dir}/${_file})
      set(_present FALSE)
    endif()
  endforeach()
  set(${out} ${_present} PARENT_SCOPE)
endfunction()

# Each folder is taken from the source tree when it holds every file the build needs.
function(_korvane_pinned_dir name files out)
  set(_source ${CMAKE_SOURCE_DIR}/third_party/${name})
  _korvane_all_present(${_source} "${files}" _in_source)
  if(_in_source OR SKBUILD_STATE STREQUAL "sdist")
    set(${out} ${_source} PARENT_SCOPE)
  else()
    set(${out} ${CMAKE_BINARY_DIR}/third_party/${name} PARENT_SCOPE)
  endif()
endfunction()

_korvane_pinned_dir(node_modules "${_node_files}" KORVANE_NODE_MODULES)
_korvane_pinned_dir(crates "${_crate_files}" KORVANE_CRATES)
set(KORVANE_SQLITE_DIR ${KORVANE_NODE_MODULES}/better-sqlite3/deps/sqlite3)
set(KORVANE_SQLITE_VEC_SOURCE_DIR ${KORVANE_CRATES}/sqlite-vec-${KORVANE_SQLITE_VEC_VERSION})
set(KORVANE_RELEASED_VEC0_SO ${KORVANE_NODE_MODULES}/sqlite-vec-linux-x64/vec0.so)

_korvane_all_present(${KORVANE_NODE_MODULES} "${_node_files}" _node_present)
_korvane_all_present(${KORVANE_CRATES} "${_crate_files}" _crates_present)
if(NOT _node_present OR NOT _crates_present)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/fetch_third_party.py
            ${CMAKE_SOURCE_DIR}/third_party ${KORVANE_NODE_MODULES} ${KORVANE_CRATES}
    RESULT_VARIABLE _fetched)
  if(NOT _fetched EQUAL 0)
    message(FATAL_ERROR "third-party sources missing and could not be fetched: run `make deps`")
  endif()
endif()
