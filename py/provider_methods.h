// The Engine methods that run extractor and consolidator programs and take a logging
// subscriber; the receipts of the two provider operations.
#pragma once

#include <Python.h>

#include <memory>

#include "engine/engine.h"
#include "py/record_type.h"

namespace korvane::py {

extern const RecordClass kPyIngestWithExtractorReceipt;
extern const RecordClass kPyConsolidateReceipt;

PyObject* engine_ingest_with_extractor(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs);
PyObject* engine_consolidate_with_provider(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs);
PyObject* engine_attach_logging_subscriber(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs);

}  // namespace korvane::py
