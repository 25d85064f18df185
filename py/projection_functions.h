// Module functions of the projection registry: configure_projections and
// read_projections, with the ProjectionDelta record they answer with.
#pragma once

#include <Python.h>

#include "py/record_type.h"

namespace korvane::py {

extern const RecordClass kPyProjectionDelta;
extern PyMethodDef kConfigureProjectionsDef;
extern PyMethodDef kReadProjectionsDef;

}  // namespace korvane::py
