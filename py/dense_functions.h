// The dense side from Python: Engine.embed, the module functions read_projection_status
// and read_embedding_readiness, and the records they answer with.
#pragma once

#include <Python.h>

#include "py/record_type.h"

namespace korvane::py {

extern const RecordClass kPyProjectionRuntimeStatusEntry;
extern const RecordClass kPyProjectionRuntimeStatus;
extern const RecordClass kPyEmbeddingReadiness;
extern PyMethodDef kReadProjectionStatusDef;
extern PyMethodDef kReadEmbeddingReadinessDef;

// Engine.embed(text): the engine's embedder on one text, as a list of floats.
PyObject* engine_embed(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace korvane::py
