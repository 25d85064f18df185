// Predicate dicts and filter-term dicts of list reads, turned into the engine's
// Predicate and FilterTerm values. Interpreter lock held; the first failing value raises.
#pragma once

#include <Python.h>

#include "engine/read/list_predicate.h"
#include "py/exceptions.h"

namespace korvane::py {

#include <string_view>

// {"type": "eq"|"gt"|"gte"|"lt"|"lte", "path": <allowlisted path>, "value": bool|int|str},
// read by subscripting with text keys. A missing key is the interpreter's KeyError, whose
// text is the key, then the predicate (`owner`, as in `predicates[0]`), the keys it has and
// the shape it should have. A value of the wrong type is refused by its field, named from
// `owner` as in `predicates[0]["value"]`.
PyResult<Predicate> py_predicate_to_engine(PyObject* mapping, std::string_view owner);

// {"term": "source_type"|"kind"|"status", "value": str}, {"term": "created_after",
// "value": int} or {"term": "json", "predicate": <predicate dict>}; fields named from
// `owner` as above.
PyResult<FilterTerm> py_filter_term_to_engine(PyObject* mapping, std::string_view owner);

}  // namespace korvane::py
