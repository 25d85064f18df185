// engine/erasure/: forgetting: erasure by source, purge by logical id, and completion at
// rest (checkpoint, full-text compaction, telemetry redaction) with its obligations. It
// may use read/, write/, projection/ and store/; only the facade uses it.
//
// The result of an erasure by source, ExciseReport, lives with the engine's errors, since
// ErasureIncompleteError carries it too (engine_error.h).
#pragma once

#include "engine/engine_error.h"
