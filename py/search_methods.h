// The search and telemetry methods of the Engine class: search, search_projected_text,
// search_text_only, record_feedback, enable_telemetry and last_telemetry_query_id.
#pragma once

#include <Python.h>

#include <memory>

#include "engine/engine.h"

namespace korvane::py {

PyObject* engine_search(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs);
PyObject* engine_search_projected_text(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs);
PyObject* engine_search_text_only(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs);
PyObject* engine_record_feedback(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs);
PyObject* engine_enable_telemetry(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs);
PyObject* engine_last_telemetry_query_id(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs);

}  // namespace korvane::py
