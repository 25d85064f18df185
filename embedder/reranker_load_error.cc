#include "embedder/reranker_load_error.h"

#include "embedder-api/embedder_error.h"

namespace korvane {

const char* RerankerLoadError::kind_name() const {
  static constexpr const char* kNames[] = {"DevicePolicy",      "CacheDirUnavailable", "CacheIo",
                                           "Network",           "ChecksumMismatch",    "DimensionMismatch",
                                           "Tokenizer",         "Model",               "LockTimeout",
                                           "Interrupted"};
  return kNames[value_.index()];
}

std::string RerankerLoadError::describe() const {
  struct Printer {
    std::string operator()(const DevicePolicy& e) const { return e.error.message(); }
    std::string operator()(const CacheDirUnavailable&) const { return "no cache directory for the reranker"; }
    std::string operator()(const CacheIo& e) const {
      return "reranker cache I/O error at " + quote_escaped(e.path) + ": " + e.source.text;
    }
    std::string operator()(const Network& e) const {
      return "reranker download failed: " + e.source + (e.help.empty() ? "" : ". " + e.help);
    }
    std::string operator()(const ChecksumMismatch& e) const {
      return "reranker checksum mismatch for " + e.file + ": expected " + e.expected + ", actual " + e.actual;
    }
    std::string operator()(const DimensionMismatch& e) const {
      return "reranker dimension mismatch: expected " + std::to_string(e.expected) + ", got " +
             std::to_string(e.got);
    }
    std::string operator()(const Tokenizer& e) const { return "reranker tokenizer: " + e.message; }
    std::string operator()(const Model& e) const { return "reranker model: " + e.message; }
    std::string operator()(const LockTimeout& e) const {
      return "timed out acquiring reranker cache lock at " + quote_escaped(e.path) + " after " +
             std::to_string(e.secs) + "s";
    }
    std::string operator()(const Interrupted&) const { return "the reranker's load was interrupted"; }
  };
  return std::visit(Printer{}, value_);
}

}  // namespace korvane
