// engine/erasure/: forgetting: erasure by source, purge by logical id, and completion at
// rest (checkpoint, full-text compaction, telemetry redaction) with its obligations. It
// may use read/, write/, projection/ and store/; only the facade uses it.
//
// The result of an erasure by source.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

struct ExciseReport {
  std::string source_ref;
  uint64_t nodes_excised = 0;
  uint64_t edges_excised = 0;
  uint64_t projections_invalidated = 0;
  friend bool operator==(const ExciseReport&, const ExciseReport&) = default;
};

}  // namespace korvane
