// What the provider operations take and give: extractor documents and the ingest receipt,
// consolidation axes and the consolidation receipt.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

struct ExtractDocument {
  std::string source_doc_id;
  std::string body;
};

struct IngestWithExtractorReceipt {
  uint64_t nodes_written = 0;
  uint64_t edges_written = 0;
  uint64_t docs_processed = 0;
  friend bool operator==(const IngestWithExtractorReceipt&, const IngestWithExtractorReceipt&) = default;
};

struct ConsolidateAxis {
  std::string subject_logical_id;
  std::string relation;
};

struct ConsolidateReceipt {
  uint64_t clusters_processed = 0;
  uint64_t edges_examined = 0;
  uint64_t edges_kept = 0;
  uint64_t edges_invalidated = 0;
  uint64_t edges_superseded = 0;
  friend bool operator==(const ConsolidateReceipt&, const ConsolidateReceipt&) = default;
};

inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace korvane
