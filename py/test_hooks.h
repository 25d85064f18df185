// Private module functions for the test suite and the benchmarks, built only into the
// development module (the CMake option KORVANE_TEST_HOOKS; the package build leaves this
// file out) and present there only when the environment variable KORVANE_TEST_HOOKS was
// "1" at import. They are not in __all__. They build engine errors
// and open errors and raise them through the real mapping, run faults and pauses inside the
// real calling convention, and expose the conversion rules whose entries come later.
#pragma once

#include <Python.h>

namespace korvane::py {

// Adds the hooks to `module` when enabled; false with the error set on failure.
bool add_test_hooks_if_enabled(PyObject* module);

}  // namespace korvane::py
