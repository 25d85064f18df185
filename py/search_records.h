// Record classes of search answers: SearchResult with its Explanation (QueryTrace and one
// PerHitExplain per hit), and the search-expansion result with its ExpandedNode entries.
#pragma once

#include <Python.h>

#include "engine/search/search_expansion.h"
#include "engine/search/search_hit.h"
#include "py/record_type.h"

namespace korvane::py {

extern const RecordClass kPySearchResult;
extern const RecordClass kPyQueryTrace;
extern const RecordClass kPyPerHitExplain;
extern const RecordClass kPyExplanation;
extern const RecordClass kPyExpandedNode;
extern const RecordClass kPySearchExpandResult;

// New objects (nullptr with the error set).
PyObject* search_result_to_py(const SearchResult& result);
PyObject* search_expand_result_to_py(const SearchExpandResult& result);

}  // namespace korvane::py
