/*
** The engine's vec0.so: the pinned sqlite-vec release's C source, compiled from the
** build tree's edited copy (cmake/sqlite_vec.cmake) as a loadable extension against the
** pinned SQLite's extension header. The copy includes the edits' own code from this
** folder.
*/
#include "sqlite-vec.c"
