// Tuning switches for measuring the engine, read from the open's copy of the environment
// and inert unless KORVANE_PERF_EXPERIMENTS is present: process-wide SQLite configuration (memory
// statistics off, a page-cache slot size and count, the engine's own page cache) and extra
// pragmas for the writer and the reader connections. Every action prints one line starting
// "perf-experiment: " on standard error; nothing here ever fails an open.
#pragma once

#include "platform/process/environment.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// The process-wide configuration, at most once per process, before the engine's first
// connection. It shuts SQLite down to reconfigure it, so it is left out (and says so) when
// a connection of this process is already open.
void init_perf_experiments_runtime(const process::Environment& environment);

// KORVANE_PERF_WRITER_PRAGMAS on the writer, before its fixed pragmas and the migrations.
void apply_perf_experiment_writer_pragmas(sql::Connection& connection, const process::Environment& environment);

// KORVANE_PERF_READER_PRAGMAS on one reader, after its fixed pragmas.
void apply_perf_experiment_reader_pragmas(sql::Connection& connection, const process::Environment& environment);

}  // namespace korvane
