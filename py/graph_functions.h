// The module-level graph reads: graph_neighbors and search_expand.
#pragma once

#include <Python.h>

namespace korvane::py {

extern PyMethodDef kGraphNeighborsFunction;
extern PyMethodDef kSearchExpandFunction;

}  // namespace korvane::py
