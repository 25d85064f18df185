// The module-level administration functions.
#pragma once

#include <Python.h>

namespace korvane::py {

// admin_configure(engine, name, body): declares a latest-state operational collection.
extern PyMethodDef kAdminConfigureFunction;

}  // namespace korvane::py
